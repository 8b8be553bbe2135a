// The frame description that travels from the send exports to the engine, and
// the internal code of the format it is in.
#pragma once

#include <cstdint>
#include <span>

#include "lib/field_mode.h"

namespace qel::reference {

// Which conversion an uncompressed picture needs, or which caller-compressed
// format a frame is in. Codes 0 to 8 are pictures; 9 and up are compressed.
enum class colorspace_type : std::int32_t {
    uyvy = 0,  // "UYVY", and "UYVA" with its alpha plane
    bgra = 1,
    bgrx = 2,
    rgba = 3,
    rgbx = 4,
    i420 = 5,
    yv12 = 6,
    nv12 = 7,
    p216 = 8,  // "P216", and "PA16" with its 16-bit alpha plane after the chroma
    zpn0 = 9,
    zpn2 = 10,
    zpn7 = 11,
    h264 = 12,
    hevc = 13,
    a264 = 14,
    aevc = 15,
};

namespace send {

// One block of caller-compressed data.
struct frame_part {
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
};

struct frame_type {
    // The picture's first plane (uncompressed frames); null for compressed ones.
    const std::uint8_t* data = nullptr;
    std::int32_t stride = 0;
    // An 8-bit alpha plane ("UYVA"), or for "PA16" only a sign that the
    // 16-bit plane follows the chroma; null without alpha.
    const std::uint8_t* alpha_data = nullptr;
    std::int32_t alpha_stride = 0;
    std::int32_t width = 0;
    // Lines of the frame, or of the single field.
    std::int32_t height = 0;
    std::int32_t frame_rate_num = 0;
    std::int32_t frame_rate_den = 0;
    video_field_mode field_mode = video_field_mode::progressive;
    float aspect_ratio = 0;
    std::int64_t timecode = 0;   // 100 ns units
    std::int64_t timestamp = 0;  // 100 ns units
    // Compressed data blocks in order (held by the caller); empty for pictures.
    std::span<const frame_part> parts;
    std::uint32_t total_size = 0;
};

}  // namespace send
}  // namespace qel::reference
