/*
 * Converts the 44-byte compressed packet header to and from bytes and answers, per FourCC, what a
 * unit contains and whether it may follow the one before. The span readers first choose by FourCC
 * between units that carry the header and bare units. Spans behind a header come through
 * read_compressed_packet_header, so a refused header yields an empty span. The sequence check uses
 * the same reader, but its running number belongs to the caller and must be kept per stream.
 */
#include "codecs/codec_interface.h"

#include <initializer_list>

namespace Processing::QEL::Codecs {

namespace {

// The low word comes first. The high word is widened before the shift, since shifting a 32-bit
// value by 32 is undefined.
uint64_t load_u64(const uint8_t* p) { return uint64_t(load_packet_u32(p)) | uint64_t(load_packet_u32(p + 4)) << 32; }
void store_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void store_u64(uint8_t* p, uint64_t v) {
    store_u32(p, uint32_t(v));
    store_u32(p + 4, uint32_t(v >> 32));
}

bool one_of(uint32_t fourcc, std::initializer_list<uint32_t> codes) {
    for (uint32_t c : codes)
        if (c == fourcc) return true;
    return false;
}

// A negative size must be caught before the cast, which would turn it into a huge size_t.
packet_span whole(const uint8_t* data, int64_t size) {
    if (!data || size < 0) return {};
    return {data, size_t(size)};
}

// Offsets count from header_size, not from 44, so a longer header is skipped correctly. With
// header_size 44, payload 100 and extradata 20, the payload starts at byte 44 and the extradata at
// 144. A part of size zero still gets a non-null pointer, so callers must test the size too.
packet_span behind_header(const uint8_t* data, int64_t size, bool extradata) {
    compressed_packet_header h;
    if (!read_compressed_packet_header(data, size, &h)) return {};
    if (!extradata) return {data + h.header_size, h.payload_size};
    return {data + h.header_size + size_t(h.payload_size), h.extradata_size};
}

}  // namespace

bool read_compressed_packet_header(const uint8_t* data, int64_t size, compressed_packet_header* header) {
    if (!data || size < int64_t(compressed_packet_header_size)) return false;
    compressed_packet_header h;
    // A stored value of 2^31 or more turns negative here and then fails the minimum size check.
    h.header_size = int32_t(load_packet_u32(data));
    h.fourcc = load_packet_u32(data + compressed_packet_fourcc_offset);
    h.pts = int64_t(load_u64(data + 8));
    h.dts = int64_t(load_u64(data + 16));
    h.sequence = uint16_t(data[compressed_packet_sequence_offset] | data[compressed_packet_sequence_offset + 1] << 8);
    h.flags = load_packet_u32(data + compressed_packet_flags_offset);
    h.payload_size = load_packet_u32(data + compressed_packet_payload_size_offset);
    h.extradata_size = load_packet_u32(data + compressed_packet_extradata_size_offset);
    // Every term is below 2^32, so the 64-bit sum cannot wrap.
    if (h.header_size < int32_t(compressed_packet_header_size)) return false;
    // Bytes after the extradata are tolerated: 44 + 100 + 20 needs a size of at least 164, so 163
    // is refused and 200 passes. The caller's header is written only after this check.
    if (int64_t(h.header_size) + int64_t(h.payload_size) + int64_t(h.extradata_size) > size) return false;
    *header = h;
    return true;
}

// `dst` must have room for 44 bytes. Nothing is validated: a header_size left at its default of 0
// is written as it stands, and the reader would refuse it.
void write_compressed_packet_header(const compressed_packet_header& h, uint8_t* dst) {
    std::memset(dst, 0, compressed_packet_header_size);
    store_u32(dst, uint32_t(h.header_size));
    store_u32(dst + compressed_packet_fourcc_offset, h.fourcc);
    store_u64(dst + 8, uint64_t(h.pts));
    store_u64(dst + 16, uint64_t(h.dts));
    store_packet_sequence(dst, h.sequence);
    store_u32(dst + compressed_packet_flags_offset, h.flags);
    store_u32(dst + compressed_packet_payload_size_offset, h.payload_size);
    store_u32(dst + compressed_packet_extradata_size_offset, h.extradata_size);
}

// Matching is by exact value, so "h264" in lower case falls into `other`.
sequence_group sequence_group_of(uint32_t f) {
    if (one_of(f,
               {make_fourcc("BGR "), make_fourcc("YA20"), make_fourcc("ZPN0"), make_fourcc("NV12"), make_fourcc("YV12"),
                make_fourcc("YA22"), make_fourcc("ZPN2"), make_fourcc("YUY2"), make_fourcc("ZPN3"), make_fourcc("NV24"),
                make_fourcc("YA44"), make_fourcc("NV16"), make_fourcc("ZPN7"), make_fourcc("BGRA"), make_fourcc("UYVA"),
                make_fourcc("AYUV"), make_fourcc("BGRX"), make_fourcc("UYVY")}))
        return sequence_group::intra;
    if (one_of(f, {make_fourcc("VP90"), make_fourcc("A264"), make_fourcc("H264"), make_fourcc("AEVC"),
                   make_fourcc("HEVC")}))
        return sequence_group::long_gop;
    return sequence_group::other;
}

// True does not mean the frame is admitted: a FourCC in group `other` also counts as a key frame
// here, and check_frame_sequence is what turns it away.
bool compressed_frame_is_keyframe(const video_frame_desc& desc, const uint8_t* data, int64_t size) {
    if (sequence_group_of(desc.fourcc) != sequence_group::long_gop) return true;
    compressed_packet_header h;
    return read_compressed_packet_header(data, size, &h) && (h.flags & compressed_packet_key_frame) != 0;
}

// `expected` holds the number of the last accepted unit, not the next one.
frame_sequence check_frame_sequence(uint16_t& expected, const video_frame_desc& desc, const uint8_t* data,
                                    int64_t size) {
    switch (sequence_group_of(desc.fourcc)) {
        case sequence_group::intra:
            expected = 0;
            return frame_sequence::in_sequence;
        case sequence_group::other:
            expected = 0;
            return frame_sequence::out_of_sequence;
        case sequence_group::long_gop:
            break;
    }
    compressed_packet_header h;
    if (!read_compressed_packet_header(data, size, &h)) return frame_sequence::out_of_sequence;
    // The sum is computed as int, so the cast is what lets 65535 be followed by 0. After unit 7, a
    // non-key unit 9 is refused and `expected` stays 7, so 10 is refused as well. A key frame is
    // taken with any number and restarts the count from there.
    if ((h.flags & compressed_packet_key_frame) || h.sequence == uint16_t(expected + 1)) {
        expected = h.sequence;
        return frame_sequence::in_sequence;
    }
    // A unit is missing: every later non-key unit stays out until a key frame or the gap's unit.
    return frame_sequence::out_of_sequence;
}

// AAC and Opus units carry the header, while the PCM layouts are bare samples and are returned
// whole. Any other FourCC gives an empty span.
packet_span audio_packet_payload(const audio_frame_desc& desc, const uint8_t* data, int64_t size) {
    const uint32_t f = desc.fourcc;
    if (f == fourcc_aac || f == make_fourcc("Opus")) return behind_header(data, size, false);
    if (one_of(f, {make_fourcc("twos"), make_fourcc("PCMp"), make_fourcc("FLTp"), make_fourcc("fowt"),
                   make_fourcc("sowt")}))
        return whole(data, size);
    return {};
}

packet_span audio_packet_extradata(const audio_frame_desc& desc, const uint8_t* data, int64_t size) {
    if (desc.fourcc == fourcc_aac || desc.fourcc == make_fourcc("Opus")) return behind_header(data, size, true);
    return {};
}

packet_span video_packet_payload(const video_frame_desc& desc, const uint8_t* data, int64_t size) {
    const uint32_t f = desc.fourcc;
    if (one_of(f, {make_fourcc("VP90"), make_fourcc("M2V1"), make_fourcc("H264"), make_fourcc("HEVC")}))
        return behind_header(data, size, false);
    // Zephrin units have no packet header in front, so their first byte already belongs to the
    // picture data.
    if (is_zephrin_fourcc(f)) return whole(data, size);
    return {};
}

packet_span video_packet_extradata(const video_frame_desc& desc, const uint8_t* data, int64_t size) {
    if (one_of(desc.fourcc, {make_fourcc("VP90"), make_fourcc("H264"), make_fourcc("HEVC")}))
        return behind_header(data, size, true);
    return {};
}

// A width of 1920 gives 7680 bytes for the four-byte layouts, 3840 for UYVY and UYVA, and 1920 for
// NV12. The width is 64-bit, so an int32_t width cannot overflow the product.
int64_t decoded_line_bytes(uint32_t fourcc, int64_t width) {
    if (one_of(fourcc, {make_fourcc("BGRA"), make_fourcc("BGRX"), make_fourcc("RGBA"), make_fourcc("RGBX")}))
        return 4 * width;
    if (one_of(fourcc, {make_fourcc("UYVY"), make_fourcc("UYVA")})) return 2 * width;
    if (fourcc == make_fourcc("NV12")) return width;
    return 0;
}

}  // namespace Processing::QEL::Codecs
