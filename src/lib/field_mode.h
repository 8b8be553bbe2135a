// How a picture relates to the fields of an interlaced frame, and the one
// conversion between the engine's numbering and the exported records'.
//
// The engine, the codec layer, receive plug-ins and the video info header (the
// i32 at offset 24) all number the four alike; the exported frame_format
// numbers the same four differently. Nothing inside the library holds the
// exported number: it is converted here, where a frame crosses an export.
#pragma once

#include <cstdint>
#include <optional>

#include "QELlib_structs.h"

namespace qel::reference {

enum class video_field_mode : std::int32_t {
    progressive = 0,
    field_0 = 1,      // the first field alone; the height is that of one field
    field_1 = 2,      // the second field alone
    interleaved = 3,  // both fields, line by line
};

// A value read from a peer, a plug-in or a codec's caller may be none of the four.
constexpr bool is_known(video_field_mode mode) {
    return mode >= video_field_mode::progressive && mode <= video_field_mode::interleaved;
}

constexpr bool is_single_field(video_field_mode mode) {
    return mode == video_field_mode::field_0 || mode == video_field_mode::field_1;
}

// The exported frame_format as the engine numbers it; none outside 0 to 3.
constexpr std::optional<video_field_mode> field_mode_from_exported(std::int32_t frame_format) {
    switch (frame_format) {
        case QELlib_frame_format_interleaved:
            return video_field_mode::interleaved;
        case QELlib_frame_format_progressive:
            return video_field_mode::progressive;
        case QELlib_frame_format_field_0:
            return video_field_mode::field_0;
        case QELlib_frame_format_field_1:
            return video_field_mode::field_1;
        default:
            return std::nullopt;
    }
}

// The frame_format of an exported record; a mode that is none of the four
// (as a plug-in may give) is reported as progressive.
constexpr std::int32_t exported_frame_format(video_field_mode mode) {
    switch (mode) {
        case video_field_mode::field_0:
            return QELlib_frame_format_field_0;
        case video_field_mode::field_1:
            return QELlib_frame_format_field_1;
        case video_field_mode::interleaved:
            return QELlib_frame_format_interleaved;
        case video_field_mode::progressive:
            break;
    }
    return QELlib_frame_format_progressive;
}

}  // namespace qel::reference
