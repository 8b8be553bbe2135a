// A synthetic test card for codec tests and benchmarks: colour bars, smooth
// gradients, hard edges, fine lines and mild noise (sigma about 3), as UYVY
// with an alpha plane of ramps and a cut-out. Deterministic for a given size.
#pragma once

#include <algorithm>
#include <cstdint>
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
    t.uyvy.resize(static_cast<size_t>(2 * width) * height);
    t.alpha.resize(static_cast<size_t>(width) * height);
    uint32_t seed = 0x12345678u;
    auto noise = [&seed]() {
        // Sum of four uniforms in -4..4: roughly normal with sigma about 2.9.
        int s = 0;
        for (int i = 0; i < 4; ++i) {
            seed = seed * 1664525u + 1013904223u;
            s += static_cast<int>((seed >> 24) % 9) - 4;
        }
        return s / 2;
    };
    static const uint8_t kBars[8][3] = {{235, 128, 128}, {219, 16, 138}, {188, 154, 16}, {173, 42, 26},
                                        {78, 214, 230},  {63, 102, 240}, {32, 240, 118}, {16, 128, 128}};
    auto clamp = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2) {
            int luma[2], cb, cr;
            const int band = y * 4 / std::max(height, 1);
            if (band == 0) {  // colour bars
                const auto& b = kBars[x * 8 / std::max(width, 1)];
                luma[0] = luma[1] = b[0];
                cb = b[1];
                cr = b[2];
            } else if (band == 1) {  // horizontal and vertical gradients
                luma[0] = 16 + 219 * x / std::max(width, 1);
                luma[1] = 16 + 219 * (x + 1) / std::max(width, 1);
                cb = 16 + 224 * y / std::max(height, 1);
                cr = 240 - 224 * x / std::max(width, 1);
            } else if (band == 2) {  // checkerboard edges and fine lines
                const bool check = ((x / 32) + (y / 32)) % 2;
                luma[0] = check ? 200 : 40;
                luma[1] = (x / 2 + y) % 8 < 1 ? 235 : luma[0];
                cb = check ? 90 : 170;
                cr = check ? 160 : 100;
            } else {  // a smooth radial pattern
                const int dx = x - width / 2, dy = 4 * (y - height * 7 / 8);
                const int r = (dx * dx + dy * dy) / 512;
                luma[0] = luma[1] = 16 + (r * 3) % 220;
                cb = 128 + (r % 64) - 32;
                cr = 128 - (r % 48) + 24;
            }
            uint8_t* p = &t.uyvy[static_cast<size_t>(y) * 2 * width + 2 * x];
            p[0] = clamp(cb + noise() / 2);
            p[1] = clamp(luma[0] + noise());
            if (x + 1 < width) {
                p[2] = clamp(cr + noise() / 2);
                p[3] = clamp(luma[1] + noise());
            }
        }
        for (int x = 0; x < width; ++x) {
            const int dx = x - width / 2, dy = y - height / 2;
            const bool hole = dx * dx + dy * dy < (height / 5) * (height / 5);
            t.alpha[static_cast<size_t>(y) * width + x] =
                hole ? 0 : clamp(255 * (x + y) / std::max(width + height, 1) + (y % 64 < 32 ? 0 : 64));
        }
    }
    return t;
}

}  // namespace qel::test
