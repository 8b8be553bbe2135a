// The synthetic images the stored pictures are coded from, kept beside the program that codes
// them so the tests can measure the stored bytes against the same samples.
//
// Neutral cards in 8-bit limited-range UYVY (luma 16..235, chroma 128 everywhere): nothing on
// them can be mistaken for a sender's video. The receiver's default picture is a dark grey field
// with a lighter framed panel; the placeholders are a mid grey field crossed by a band of grey
// steps. Every edge falls on an even column, so no 4:2:2 pair straddles one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/zephrin/stored_pictures.h"

namespace Processing::QEL::Codecs {

// The quality byte every stored picture carries.
inline constexpr int stored_picture_quality = 96;

struct stored_picture_size {
    int width, height;
};

constexpr stored_picture_size stored_picture_size_of(stored_picture which) {
    switch (which) {
        case stored_picture::default_picture:
        case stored_picture::placeholder_high:
            return {1920, 1080};
        case stored_picture::placeholder_low:
            return {640, 360};
    }
    return {0, 0};
}

// Rows 2 x width bytes apart.
inline std::vector<uint8_t> make_stored_picture_card(stored_picture which) {
    // Named copies rather than a structured binding: clang 14 refuses to capture one in a lambda.
    const stored_picture_size size = stored_picture_size_of(which);
    const int w = size.width, h = size.height;
    std::vector<uint8_t> uyvy(size_t(2) * size_t(w) * size_t(h), 128);
    const auto luma_at = [&](int x, int y) -> int {
        if (which == stored_picture::default_picture) {
            // A panel of half the picture's size in the middle, framed by a lighter line.
            const int left = w / 4, right = w - w / 4, top = h / 4, bottom = h - h / 4;
            const int frame = 2 * (w / 480);
            if (x < left || x >= right || y < top || y >= bottom) return 40;
            if (x < left + frame || x >= right - frame || y < top + frame || y >= bottom - frame) return 96;
            return 52;
        }
        // Eight grey steps across the middle third, darkest on the left.
        if (y < h / 3 || y >= h - h / 3) return 104;
        const int step = (x * 8 / w) & 7;
        return 32 + 24 * step;
    };
    for (int y = 0; y < h; ++y) {
        uint8_t* row = uyvy.data() + size_t(2) * size_t(w) * size_t(y);
        for (int x = 0; x < w; ++x) row[2 * x + 1] = uint8_t(luma_at(x & ~1, y));
    }
    return uyvy;
}

}  // namespace Processing::QEL::Codecs
