// Info headers: the per-type description between the 12-byte header and the
// payload. Layouts by type and version; all integers little-endian. Video and
// audio headers of the current versions end in a NUL-terminated metadata text
// whose NUL is the last byte of the info header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/field_mode.h"

namespace qel::reference {

// The video info header's quality field: which of a sender's two video
// streams the message belongs to.
enum class video_quality : std::int32_t { low = 0, high = 1 };

// Fixed parts, before the text (or the whole header for the older versions).
inline constexpr std::uint32_t video_info_fixed_size = 56;  // version 3 and above
inline constexpr std::uint32_t video_info_v1_size = 48;     // versions 1 and 2
inline constexpr std::uint32_t audio_info_fixed_size = 32;  // version 2 and above
inline constexpr std::uint32_t audio_info_v1_size = 24;     // version 1
inline constexpr std::uint32_t metadata_info_size = 8;      // every version

struct video_info {
    std::uint32_t fourcc = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t frame_rate_n = 0;
    std::int32_t frame_rate_d = 0;
    float aspect_ratio = 0;
    video_field_mode field_mode = video_field_mode::progressive;  // as received: may be none of the four
    std::int32_t quality = 0;            // 1 high-quality stream, 0 low-quality stream
    std::int64_t quality_timestamp = 0;  // per receiver copy; receivers do not read it
    std::int64_t timecode = 0;           // 100 ns units
    std::int64_t timestamp = 0;          // 100 ns units
    std::string_view metadata;           // without its NUL; empty when absent
};

struct audio_info {
    std::uint32_t fourcc = 0;
    std::int32_t samples = 0;  // per channel
    std::int32_t channels = 0;
    std::int32_t sample_rate = 0;
    std::int64_t timecode = 0;
    std::int64_t timestamp = 0;
    std::string_view metadata;
};

// Info size of a current-version header carrying `text_length` bytes of text.
constexpr std::uint32_t video_info_size(std::size_t text_length) {
    return video_info_fixed_size + static_cast<std::uint32_t>(text_length) + 1;
}
constexpr std::uint32_t audio_info_size(std::size_t text_length) {
    return audio_info_fixed_size + static_cast<std::uint32_t>(text_length) + 1;
}

// Writers lay the fields out for `version` into exactly `info_size` bytes and
// refuse (false, nothing written) when the size is not the layout's: 48 bytes
// for video versions 1-2, 24 for audio version 1, fixed part + text + NUL after.
bool write_video_info(std::uint8_t* info, std::uint32_t info_size, std::uint16_t version, const video_info& v);
bool write_audio_info(std::uint8_t* info, std::uint32_t info_size, std::uint16_t version, const audio_info& a);
bool write_metadata_info(std::uint8_t* info, std::uint32_t info_size, std::int64_t timecode);

// Readers take an unscrambled info header as received. They refuse (false) a
// header shorter than its version's fixed part, or one whose text does not end
// in a NUL inside the header. The older layouts carry no timestamp: it is set
// to `now_100ns`, the receiver's clock. The text points into `info`.
bool read_video_info(const std::uint8_t* info, std::uint32_t info_size, std::uint16_t version, std::int64_t now_100ns,
                     video_info& out);
bool read_audio_info(const std::uint8_t* info, std::uint32_t info_size, std::uint16_t version, std::int64_t now_100ns,
                     audio_info& out);
bool read_metadata_info(const std::uint8_t* info, std::uint32_t info_size, std::int64_t& timecode);

}  // namespace qel::reference
