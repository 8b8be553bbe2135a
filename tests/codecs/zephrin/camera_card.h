// What the tests that pin the codec's output share: the picture they code and the hash they
// keep of what comes out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace zephrin_test {

// A camera-like picture: colour bars over the upper half, a luma ramp with a moving zone plate
// and hard diagonal edges below, all under noise whose strength changes across the picture
// (flat areas, fine texture and the odd escape-sized level all occur). Integer-only, so every
// machine makes the same bytes.
inline void camera_card(int width, int height, int frame, std::vector<uint8_t>& uyvy, std::vector<uint8_t>& alpha) {
    static constexpr uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                           {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
    std::mt19937 rng(static_cast<uint32_t>(7919 * frame + width));
    uyvy.resize(size_t(2) * width * height);
    alpha.resize(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        const int noise_span = 1 + 2 * ((y * 8) / std::max(1, height));
        for (int x = 0; x < width; x += 2) {
            int yl[2], cb, cr;
            if (y < height / 2) {
                const auto& bar = bars[std::min(7, (x * 8) / std::max(1, width))];
                yl[0] = yl[1] = bar[0];
                cb = bar[1];
                cr = bar[2];
            } else {
                for (int k = 0; k < 2; ++k) {
                    const int px = x + k - width / 2 + frame * 3, py = y - height / 2;
                    const int zone = ((px * px + py * py) >> 6) & 511;
                    const int triangle = zone < 256 ? zone : 511 - zone;
                    const int edge = ((x + y + frame) / 29) & 1 ? 40 : 0;
                    yl[k] = 16 + (x * 120) / std::max(1, width) + triangle / 4 + edge;
                }
                cb = 128 + ((x - width / 2) * 60) / std::max(1, width);
                cr = 128 + ((y - height / 2) * 60) / std::max(1, height);
            }
            const auto noisy = [&](int v) {
                const int n = static_cast<int>(rng() % (2 * noise_span + 1)) - noise_span;
                return static_cast<uint8_t>(std::clamp(v + n, 1, 254));
            };
            uint8_t* p = &uyvy[size_t(2) * (size_t(y) * width + x)];
            p[0] = noisy(cb);
            p[1] = noisy(yl[0]);
            if (x + 1 < width) {
                p[2] = noisy(cr);
                p[3] = noisy(yl[1]);
            }
        }
        for (int x = 0; x < width; ++x)
            alpha[size_t(y) * width + x] = static_cast<uint8_t>(
                x < width / 8   ? 255
                : x < width / 4 ? 0
                                : std::clamp((x * 255) / std::max(1, width) + int(rng() % 9) - 4, 0, 255));
    }
}

inline uint64_t fnv1a(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

inline constexpr uint64_t fnv1a_start = 0xcbf29ce484222325ull;

}  // namespace zephrin_test
