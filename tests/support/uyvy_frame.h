// A UYVY test picture as the library's sender takes it, for receive tests.
#pragma once

#include <cstdint>
#include <vector>

#include "send/engine/frame_type.h"

namespace qel::test {

// A progressive UYVY picture at 60000/1001 whose timecode and timestamp are n.
inline reference::send::frame_type uyvy_frame(const std::vector<std::uint8_t>& uyvy, int width, int height,
                                              std::int64_t n) {
    reference::send::frame_type f;
    f.data = uyvy.data();
    f.stride = 2 * width;
    f.width = width;
    f.height = height;
    f.frame_rate_num = 60000;
    f.frame_rate_den = 1001;
    f.aspect_ratio = 16.0f / 9.0f;
    f.timecode = n;
    f.timestamp = n;
    return f;
}

}  // namespace qel::test
