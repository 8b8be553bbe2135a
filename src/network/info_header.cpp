/*
 * Serialises the info headers to and from raw bytes at fixed offsets. For video and audio the
 * version picks the layout, the size is checked against it, and after that the fields are copied,
 * through put in the writers and get in the readers. The current video and audio layouts add a
 * timestamp and a text, handled by write_text and read_text. No state is kept between calls, and a
 * text that was read stays a view into the caller's buffer.
 */
#include "network/info_header.h"

#include <cstring>

namespace qel::reference {
namespace {

// Copies through memcpy because p + offset need not be aligned for T. The width comes from T, so a
// field's type must match the layout: an int64 at 40 fills bytes 40 to 47.
template <typename T>
void put(std::uint8_t* p, std::size_t offset, T value) {
    std::memcpy(p + offset, &value, sizeof value);
}

template <typename T>
T get(const std::uint8_t* p, std::size_t offset) {
    T value;
    std::memcpy(&value, p + offset, sizeof value);
    return value;
}

// Any other number, 0 included, counts as the current layout.
bool old_video(std::uint16_t version) { return version == 1 || version == 2; }
bool old_audio(std::uint16_t version) { return version == 1; }

// The text runs from `fixed` to the first NUL, which must lie inside the header.
bool read_text(const std::uint8_t* info, std::uint32_t info_size, std::uint32_t fixed, std::string_view& text) {
    // Equality fails too, since even an empty text needs one byte for its NUL.
    if (info_size <= fixed) return false;
    const auto* start = reinterpret_cast<const char*>(info + fixed);
    const void* nul = std::memchr(start, 0, info_size - fixed);
    if (nul == nullptr) return false;
    text = std::string_view(start, static_cast<const char*>(nul) - start);
    return true;
}

// Writes text.size() + 1 bytes from fixed on without a size check; the caller has compared
// info_size beforehand.
void write_text(std::uint8_t* info, std::uint32_t fixed, std::string_view text) {
    if (!text.empty()) std::memcpy(info + fixed, text.data(), text.size());
    info[fixed + text.size()] = 0;
}

}  // namespace

bool write_video_info(std::uint8_t* info, std::uint32_t info_size, std::uint16_t version, const video_info& v) {
    const bool old = old_video(version);
    // Summed in 64 bits so that a huge text cannot wrap to a small size. A 4-byte text in the
    // current layout needs 56 + 4 + 1 = 61.
    const std::uint64_t need = old ? video_info_v1_size : std::uint64_t{video_info_fixed_size} + v.metadata.size() + 1;
    if (info == nullptr || info_size != need) return false;
    put(info, 0, v.fourcc);
    put(info, 4, v.width);
    put(info, 8, v.height);
    put(info, 12, v.frame_rate_n);
    put(info, 16, v.frame_rate_d);
    put(info, 20, v.aspect_ratio);
    put(info, 24, static_cast<std::int32_t>(v.field_mode));
    put(info, 28, v.quality);
    put(info, 32, v.quality_timestamp);
    put(info, 40, v.timecode);
    if (old) return true;
    put(info, 48, v.timestamp);
    write_text(info, video_info_fixed_size, v.metadata);
    return true;
}

bool write_audio_info(std::uint8_t* info, std::uint32_t info_size, std::uint16_t version, const audio_info& a) {
    const bool old = old_audio(version);
    const std::uint64_t need = old ? audio_info_v1_size : std::uint64_t{audio_info_fixed_size} + a.metadata.size() + 1;
    if (info == nullptr || info_size != need) return false;
    put(info, 0, a.fourcc);
    put(info, 4, a.samples);
    put(info, 8, a.channels);
    put(info, 12, a.sample_rate);
    put(info, 16, a.timecode);
    if (old) return true;
    put(info, 24, a.timestamp);
    write_text(info, audio_info_fixed_size, a.metadata);
    return true;
}

bool write_metadata_info(std::uint8_t* info, std::uint32_t info_size, std::int64_t timecode) {
    if (info == nullptr || info_size != metadata_info_size) return false;
    put(info, 0, timecode);
    return true;
}

bool read_video_info(const std::uint8_t* info, std::uint32_t info_size, std::uint16_t version, std::int64_t now_100ns,
                     video_info& out) {
    const bool old = old_video(version);
    // The current layout needs at least 57 bytes: 56 fixed and the NUL of an empty text.
    if (info == nullptr || info_size < (old ? video_info_v1_size : video_info_fixed_size + 1)) return false;
    // Filled locally and copied out at the end, so a refused header leaves out as it was.
    video_info v;
    if (old) {
        v.timestamp = now_100ns;
    } else {
        if (!read_text(info, info_size, video_info_fixed_size, v.metadata)) return false;
        v.timestamp = get<std::int64_t>(info, 48);
    }
    v.fourcc = get<std::uint32_t>(info, 0);
    v.width = get<std::int32_t>(info, 4);
    v.height = get<std::int32_t>(info, 8);
    v.frame_rate_n = get<std::int32_t>(info, 12);
    v.frame_rate_d = get<std::int32_t>(info, 16);
    v.aspect_ratio = get<float>(info, 20);
    v.field_mode = static_cast<video_field_mode>(get<std::int32_t>(info, 24));
    v.quality = get<std::int32_t>(info, 28);
    v.quality_timestamp = get<std::int64_t>(info, 32);
    v.timecode = get<std::int64_t>(info, 40);
    out = v;
    return true;
}

bool read_audio_info(const std::uint8_t* info, std::uint32_t info_size, std::uint16_t version, std::int64_t now_100ns,
                     audio_info& out) {
    const bool old = old_audio(version);
    if (info == nullptr || info_size < (old ? audio_info_v1_size : audio_info_fixed_size + 1)) return false;
    audio_info a;
    if (old) {
        a.timestamp = now_100ns;
    } else {
        if (!read_text(info, info_size, audio_info_fixed_size, a.metadata)) return false;
        a.timestamp = get<std::int64_t>(info, 24);
    }
    a.fourcc = get<std::uint32_t>(info, 0);
    a.samples = get<std::int32_t>(info, 4);
    a.channels = get<std::int32_t>(info, 8);
    a.sample_rate = get<std::int32_t>(info, 12);
    a.timecode = get<std::int64_t>(info, 16);
    out = a;
    return true;
}

bool read_metadata_info(const std::uint8_t* info, std::uint32_t info_size, std::int64_t& timecode) {
    // Longer headers are accepted here, whereas write_metadata_info insists on exactly 8 bytes.
    if (info == nullptr || info_size < metadata_info_size) return false;
    timecode = get<std::int64_t>(info, 0);
    return true;
}

}  // namespace qel::reference
