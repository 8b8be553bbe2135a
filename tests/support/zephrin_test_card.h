// The codec test card: horizontal and vertical ramps, a grid of hard-edged
// boxes, a circular zone pattern in one corner and mild noise everywhere, as
// UYVY with an alpha plane of an opaque band, a ramp and a checkerboard.
// Deterministic for a given size; at 1920x1080 it is the picture the codec
// benchmarks and round-trip tests use.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qel::test {

struct test_card {
    int width = 0, height = 0;
    std::vector<uint8_t> uyvy;   // 2 x width bytes per row
    std::vector<uint8_t> alpha;  // width bytes per row
};

inline test_card make_test_card(int width, int height) {
    test_card t;
    t.width = width;
    t.height = height;
    t.uyvy.resize(size_t(2) * width * height);
    t.alpha.resize(size_t(width) * height);
    std::mt19937 rng(1234);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int luma = 16 + (x * 219) / width;
            if (((x / 120) + (y / 90)) % 3 == 0) luma = 235 - (y * 150) / height;
            const double dx = x - 1500, dy = y - 300, r2 = dx * dx + dy * dy;
            if (r2 < 250.0 * 250.0) luma = 128 + static_cast<int>(100 * std::cos(r2 / 900.0));
            luma += static_cast<int>(rng() % 7) - 3;
            uint8_t* p = &t.uyvy[size_t(2) * (size_t(y) * width + x)];
            p[1] = static_cast<uint8_t>(std::clamp(luma, 0, 255));
            const int chroma =
                (x & 1) ? 128 + ((y / 135) % 2 ? 60 : -60) * (x > width / 2) : 128 + (x - width / 2) / 10;
            p[0] = static_cast<uint8_t>(std::clamp(chroma + static_cast<int>(rng() % 3) - 1, 0, 255));
            t.alpha[size_t(y) * width + x] = static_cast<uint8_t>(
                x < 400 ? 255 : (x < 800 ? (x - 400) * 255 / 400 : ((x / 64 + y / 64) % 2 ? 255 : 0)));
        }
    }
    return t;
}

// The 1920x1080 card, made once per process.
inline const test_card& hd_test_card() {
    static const test_card card = make_test_card(1920, 1080);
    return card;
}

}  // namespace qel::test
