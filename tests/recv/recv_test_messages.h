// Received messages for the receive-engine tests, built as the stream adapter delivers them
// (unscrambled, one payload block), and Zephrin pictures from our own encoder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_factory.h"
#include "codecs/codec_interface.h"
#include "network/buffer_item.h"
#include "network/info_header.h"
#include "support/zephrin_test_card.h"

namespace qel::reference::recv::test {

namespace codecs = Processing::QEL::Codecs;

// Turns plain field structs and byte vectors into the messages and compressed units that the
// receive tests feed in. A message is built by sizing the info block for the chosen version,
// writing it, and then appending the payload. An item_ptr owns the result and gives it up through
// release() and not delete, so a test that passes the message on must give up its own hold
// accordingly. The unit and picture builders return bytes that can serve as such a payload.
struct release_item {
    void operator()(buffer_item* m) const {
        if (m) m->release();
    }
};
using item_ptr = std::unique_ptr<buffer_item, release_item>;

// Copies exactly four bytes in memory order, so the text needs at least four, counting its
// terminating zero.
inline uint32_t code_of(const char* s) {
    uint32_t f;
    std::memcpy(&f, s, 4);
    return f;
}

// The defaults describe a complete picture at 60000/1001, about 59.94 per second, so a test
// changes just the fields it is about. The version selects the layout of the info block.
struct video_fields {
    uint32_t fourcc = code_of("ZPN2");
    int width = 64;
    int height = 32;
    int field_mode = 0;
    int quality = 1;
    int rate_n = 60000;
    int rate_d = 1001;
    float aspect = 0;
    int64_t timecode = 0;
    int64_t timestamp = 0;
    std::string metadata;
    uint16_t version = 5;
};

inline item_ptr video_message(const video_fields& v, const std::vector<uint8_t>& payload) {
    // Up to version 2 the info block has a fixed size; later versions grow it by the metadata
    // length. The size must match what write_video_info writes for the same version.
    const uint32_t info_size = v.version <= 2 ? video_info_v1_size : video_info_size(v.metadata.size());
    item_ptr m(buffer_item::make(message_video, v.version, info_size, uint32_t(payload.size()), 0, true));
    video_info info;
    info.fourcc = v.fourcc;
    info.width = v.width;
    info.height = v.height;
    info.frame_rate_n = v.rate_n;
    info.frame_rate_d = v.rate_d;
    info.aspect_ratio = v.aspect;
    info.field_mode = static_cast<video_field_mode>(v.field_mode);  // tests also send numbers no mode has
    info.quality = v.quality;
    info.timecode = v.timecode;
    info.timestamp = v.timestamp;
    info.metadata = v.metadata;
    EXPECT_TRUE(write_video_info(m->info_data(), m->info_size(), v.version, info));
    // An empty payload is left out, which gives a message with an info block and nothing after it.
    if (!payload.empty()) {
        EXPECT_TRUE(m->append_payload(payload.data(), uint32_t(payload.size())));
    }
    return m;
}

// The defaults make one 40 ms block: 1920 samples at 48000 per second. Here the fixed-size info
// block applies up to version 1, not 2 as for video.
struct audio_fields {
    uint32_t fourcc = code_of("fowt");
    int samples = 1920;
    int channels = 2;
    int rate = 48000;
    int64_t timecode = 0;
    int64_t timestamp = 0;
    std::string metadata;
    uint16_t version = 4;
};

inline item_ptr audio_message(const audio_fields& a, const std::vector<uint8_t>& payload) {
    const uint32_t info_size = a.version <= 1 ? audio_info_v1_size : audio_info_size(a.metadata.size());
    item_ptr m(buffer_item::make(message_audio, a.version, info_size, uint32_t(payload.size()), 0, true));
    audio_info info;
    info.fourcc = a.fourcc;
    info.samples = a.samples;
    info.channels = a.channels;
    info.sample_rate = a.rate;
    info.timecode = a.timecode;
    info.timestamp = a.timestamp;
    info.metadata = a.metadata;
    EXPECT_TRUE(write_audio_info(m->info_data(), m->info_size(), a.version, info));
    if (!payload.empty()) {
        EXPECT_TRUE(m->append_payload(payload.data(), uint32_t(payload.size())));
    }
    return m;
}

inline item_ptr metadata_message(const std::string& text) {
    // The terminating zero travels as part of the payload: "<a/>" is sent as 5 bytes.
    item_ptr m(buffer_item::make(message_metadata, 0, 0, uint32_t(text.size() + 1), 0, true));
    EXPECT_TRUE(write_metadata_info(m->info_data(), m->info_size(), 0));
    EXPECT_TRUE(m->append_payload(text.c_str(), uint32_t(text.size() + 1)));
    return m;
}

// A long-GOP unit as a caller-compressed sender writes it: the 44-byte packet header, then bytes.
inline std::vector<uint8_t> long_gop_unit(const char* code, uint16_t sequence, bool key, size_t payload = 16) {
    codecs::compressed_packet_header h;
    h.header_size = int32_t(codecs::compressed_packet_header_size);
    h.fourcc = code_of(code);
    h.sequence = sequence;
    h.flags = key ? codecs::compressed_packet_key_frame : 0;
    h.payload_size = uint32_t(payload);
    // The whole unit is filled with 0x42 first and the header is then written over its front, so
    // the payload keeps the filler. The default payload gives 44 + 16 = 60 bytes.
    std::vector<uint8_t> unit(codecs::compressed_packet_header_size + payload, 0x42);
    codecs::write_compressed_packet_header(h, unit.data());
    return unit;
}

// A Zephrin picture of the test card through the codec framework's compress port: progressive
// (field_mode 0) or one field of a two-field frame of twice the height (1 or 2).
inline std::vector<uint8_t> zephrin_picture(const qel::test::test_card& card, int field_mode, bool alpha = false) {
    static const char* settings = "<compress><FourCC>ZPN</FourCC><Q>auto</Q></compress>";
    codecs::video_frame_desc in;
    in.fourcc = alpha ? codecs::make_fourcc("UYVA") : codecs::make_fourcc("UYVY");
    in.width = card.width;
    in.metadata = settings;
    in.format_type = static_cast<codecs::codec_frame_format>(field_mode);
    std::vector<uint8_t> source = card.uyvy;
    int stride = 2 * card.width;
    // Has to come before the data pointer is taken, because growing the vector may move its bytes.
    if (alpha) source.insert(source.end(), card.alpha.begin(), card.alpha.end());
    const uint8_t* data = source.data();
    in.height = card.height;
    if (field_mode == 1 || field_mode == 2) {
        // A field is read in place from the full picture: half the height, double the stride, and
        // one row further down for field 2. At width 64 the stride goes from 128 to 256 and field
        // 2 starts at byte 128.
        in.height = card.height / 2;
        data += size_t(field_mode - 1) * stride;
        stride *= 2;
    }
    auto codec = codecs::make_video_codec(&in, data, stride, codecs::codec_flag_ffmpeg);
    // Failure at any step comes back as an empty vector, so callers should check for that before
    // using the bytes.
    if (!codec) return {};
    codecs::video_frame_desc out, next;
    // Fills in out, whose data_size then sizes the buffer for get_output, so the two calls cannot
    // change places.
    if (!codec->set_input(&out, &in, data, stride)) return {};
    std::vector<uint8_t> bytes(out.data_size);
    if (!codec->get_output(&next, &out, bytes.data(), int64_t(bytes.size()))) return {};
    return bytes;
}

}  // namespace qel::reference::recv::test
