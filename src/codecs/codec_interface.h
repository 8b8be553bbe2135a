// The codec framework: the descriptions that cross the audio and video codec interfaces, the
// interfaces themselves and the readers of the compressed packet header.
//
// Threading: descriptions and the packet functions hold no state. A codec object is used by one
// thread at a time and has no lock. Descriptions are plain values copied whole; `metadata` is
// borrowed and never owned by a codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lib/field_mode.h"

namespace Processing::QEL::Codecs {

// Four ASCII characters, the first in the low byte. Compared as exact values: case matters.
constexpr uint32_t make_fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}
inline constexpr uint32_t fourcc_aac = 255;

// Zephrin pictures: 4:2:0, 4:2:2, type digit 3 (announced with alpha, never decoded) and 4:2:2 with
// alpha; the type digit is the fourth character.
inline constexpr uint32_t fourcc_zpn0 = make_fourcc("ZPN0");
inline constexpr uint32_t fourcc_zpn2 = make_fourcc("ZPN2");
inline constexpr uint32_t fourcc_zpn3 = make_fourcc("ZPN3");
inline constexpr uint32_t fourcc_zpn7 = make_fourcc("ZPN7");
constexpr bool is_zephrin_fourcc(uint32_t f) {
    return f == fourcc_zpn0 || f == fourcc_zpn2 || f == fourcc_zpn3 || f == fourcc_zpn7;
}

// The codec layer numbers frame formats as the engine does; a field format's height is that of one field.
using codec_frame_format = qel::reference::video_field_mode;

inline constexpr uint64_t codec_flag_hardware = 1;
inline constexpr uint64_t codec_flag_software = 2;
inline constexpr uint64_t codec_flag_ffmpeg = 4;

struct video_frame_desc {
    uint32_t struct_size = 80;
    uint32_t data_size = 0;
    uint32_t fourcc = make_fourcc("UYVY");
    int32_t width = 0;
    int32_t height = 0;
    bool has_alpha = false;
    int32_t frame_rate_num = 30000;
    int32_t frame_rate_den = 1001;
    float aspect_ratio = 0.0f;
    codec_frame_format format_type = codec_frame_format::progressive;  // unchecked as received
    int64_t timecode = 0;
    int64_t timestamp = 0;
    int32_t full_quality = 1;
    int64_t opaque = 0;
    const char* metadata = nullptr;
};
static_assert(sizeof(video_frame_desc) == 80 && std::is_trivially_copyable_v<video_frame_desc>);
static_assert(offsetof(video_frame_desc, format_type) == 36 && offsetof(video_frame_desc, opaque) == 64);

struct audio_frame_desc {
    uint32_t struct_size = 48;
    uint32_t data_size = 0;
    uint32_t fourcc = make_fourcc("FLTp");
    int32_t sample_count = 0;
    int32_t channel_count = 2;
    int32_t sample_rate = 48000;
    int64_t timecode = 0;
    int64_t timestamp = 0;
    const char* metadata = nullptr;
};
static_assert(sizeof(audio_frame_desc) == 48 && std::is_trivially_copyable_v<audio_frame_desc>);

// The all-zero description, which describes nothing (unlike a fresh one, which has a FourCC).
template <class Desc>
void clear_desc(Desc& d) {
    std::memset(static_cast<void*>(&d), 0, sizeof d);
}
template <class Desc>
Desc zero_desc() {
    Desc d;
    clear_desc(d);
    return d;
}

inline codec_frame_format frame_format_of(const video_frame_desc& d) { return d.format_type; }
inline bool is_single_field(const video_frame_desc& d) { return qel::reference::is_single_field(d.format_type); }

// Pictures larger than this (or empty) are refused before anything is sized from them.
inline constexpr int32_t codec_max_dimension = 16384;
inline bool dimensions_usable(int32_t width, int32_t height) {
    return width > 0 && height > 0 && width <= codec_max_dimension && height <= codec_max_dimension;
}

namespace codec_interface {

// set_input: `out` describes the output now ready (all zero when none yet); false leaves `out`
// all zero. An implementation may keep `data` until the ready output was taken.
// get_output: writes the ready output in the layout `wanted` names; on true `out` describes the
// next ready output of the same input (all zero when none), on false it is all zero.
class audio {
  public:
    virtual ~audio() = default;
    virtual bool set_input(audio_frame_desc* out, const audio_frame_desc* in, const uint8_t* data, int64_t size) = 0;
    virtual bool get_output(audio_frame_desc* out, const audio_frame_desc* wanted, uint8_t* dst, int64_t stride) = 0;
};

class video {
  public:
    virtual ~video() = default;
    virtual bool set_input(video_frame_desc* out, const video_frame_desc* in, const uint8_t* data, int64_t size) = 0;
    virtual bool get_output(video_frame_desc* out, const video_frame_desc* wanted, uint8_t* dst, int64_t stride) = 0;
};

}  // namespace codec_interface

// The 44-byte little-endian header in front of caller-compressed units:
//   0 i32 header_size (bytes up to the payload), 4 u32 fourcc of the payload, 8 i64 pts,
//   16 i64 dts, 24 u16 sequence (26..31 zero), 32 u32 flags (bit 0 key frame),
//   36 u32 payload_size, 40 u32 extradata_size (follows the payload at once).
inline constexpr size_t compressed_packet_header_size = 44;
inline constexpr size_t compressed_packet_fourcc_offset = 4;
inline constexpr size_t compressed_packet_sequence_offset = 24;
inline constexpr size_t compressed_packet_flags_offset = 32;
inline constexpr size_t compressed_packet_payload_size_offset = 36;
inline constexpr size_t compressed_packet_extradata_size_offset = 40;
inline constexpr uint32_t compressed_packet_key_frame = 1;

// One little-endian 32-bit field of the header (or of anything laid out like it).
inline uint32_t load_packet_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The sequence number of a header in place, with the zero bytes after it (24..31).
inline void store_packet_sequence(uint8_t* header, uint16_t sequence) {
    uint8_t* p = header + compressed_packet_sequence_offset;
    p[0] = uint8_t(sequence);
    p[1] = uint8_t(sequence >> 8);
    for (size_t i = 2; i < 8; ++i) p[i] = 0;
}

struct compressed_packet_header {
    int32_t header_size = 0;
    uint32_t fourcc = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    uint16_t sequence = 0;
    uint32_t flags = 0;
    uint32_t payload_size = 0;
    uint32_t extradata_size = 0;
};

// False unless the header fits the unit and its payload and extradata lie inside it; nothing
// of a unit that fails is used by any reader below.
bool read_compressed_packet_header(const uint8_t* data, int64_t size, compressed_packet_header* header);
void write_compressed_packet_header(const compressed_packet_header& header, uint8_t* dst);

struct packet_span {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Which sequence rule a FourCC follows: standalone pictures, long-GOP streams, or anything else
// (which never passes).
enum class sequence_group { intra, long_gop, other };
sequence_group sequence_group_of(uint32_t fourcc);

enum class frame_sequence { in_sequence, out_of_sequence };

// True for every FourCC outside the long-GOP group; for that group the header's key bit, false
// when the header does not fit the unit.
bool compressed_frame_is_keyframe(const video_frame_desc& desc, const uint8_t* data, int64_t size);
// Reads and advances `expected`; a long-GOP unit whose header does not fit is out of sequence
// and leaves `expected` as it was.
frame_sequence check_frame_sequence(uint16_t& expected, const video_frame_desc& desc, const uint8_t* data,
                                    int64_t size);

packet_span audio_packet_payload(const audio_frame_desc& desc, const uint8_t* data, int64_t size);
packet_span audio_packet_extradata(const audio_frame_desc& desc, const uint8_t* data, int64_t size);
packet_span video_packet_payload(const video_frame_desc& desc, const uint8_t* data, int64_t size);
packet_span video_packet_extradata(const video_frame_desc& desc, const uint8_t* data, int64_t size);

// Bytes one picture line needs in the layouts the H.264, HEVC and VP9 decoders deliver ("UYVY",
// "UYVA", "NV12", "BGRA", "BGRX", "RGBA", "RGBX"); 0 for any other layout.
int64_t decoded_line_bytes(uint32_t fourcc, int64_t width);

}  // namespace Processing::QEL::Codecs
