// The audio and metadata send exports: they run on the caller's thread, pace
// it, stamp timecodes on the handle's main clock, number compressed audio and
// refuse compressed audio whose framing a receiver could not decode, then hand
// the frame to the engine. Older record versions only convert and call the
// newest export.
//
// Locks: pacing happens under the audio pacer's own mutex before audio_lock is
// taken; audio_lock serialises audio sends (the sequence counter and the
// engine's audio path), metadata_lock metadata sends. Neither waits for video.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "QELlib.h"
#include "codecs/codec_interface.h"
#include "lib/clock.h"
#include "lib/export_guard.h"
#include "lib/frame_records.h"
#include "lib/xml.h"
#include "send/exports/send_context.h"

namespace {

using qel::lib::export_guard_void;
using qel::reference::send::frame_duration_100ns;
using qel::reference::send::frame_part;
using qel::reference::send::sender;

// Compressed audio carries the codec framework's packet header; only the
// sequence number is written here.
using Processing::QEL::Codecs::compressed_packet_extradata_size_offset;
using Processing::QEL::Codecs::compressed_packet_flags_offset;
using Processing::QEL::Codecs::compressed_packet_fourcc_offset;
using Processing::QEL::Codecs::compressed_packet_header_size;
using Processing::QEL::Codecs::compressed_packet_key_frame;
using Processing::QEL::Codecs::compressed_packet_payload_size_offset;
using Processing::QEL::Codecs::load_packet_u32;
using Processing::QEL::Codecs::store_packet_sequence;

// The frame's blocks: a scatter list with both arrays replaces the frame's own
// data, even when the list turns out empty.
std::vector<frame_part> audio_blocks(const audio_frame_v3& frame, const frame_scatter* scatter) {
    std::vector<frame_part> blocks;
    if (scatter != nullptr && scatter->blocks != nullptr && scatter->block_sizes != nullptr) {
        for (const std::span<const std::uint8_t> block : qel::reference::send::scatter_blocks(scatter))
            blocks.push_back({block.data(), static_cast<std::int32_t>(block.size())});
    } else if (frame.data != nullptr && frame.channel_stride_or_size != 0) {
        blocks.push_back({frame.data, frame.channel_stride_or_size});
    }
    return blocks;
}

// Opus frames last 2.5, 5, 10, 20, 40 or 60 ms at one of the codec's rates.
bool opus_framing_ok(std::int32_t sample_rate, std::int32_t sample_count) {
    switch (sample_rate) {
        case 8000:
        case 12000:
        case 16000:
        case 24000:
        case 48000:
            break;
        default:
            return false;
    }
    const std::int64_t rate = sample_rate, samples = sample_count;
    for (const std::int64_t per_second : {400, 200, 100, 50, 25})
        if (rate == per_second * samples) return true;
    return 3 * rate == 50 * samples;
}

// An AAC access unit with its AudioSpecificConfig as extra data, matching what
// the frame declares. Every field is checked against the bytes that are there
// before anything behind the header is read.
bool aac_framing_ok(const std::uint8_t* data, std::uint64_t size, const audio_frame_v3& frame) {
    if (size < compressed_packet_header_size) return false;
    if (load_packet_u32(data + compressed_packet_fourcc_offset) != QELlib_FourCC_AAC) return false;
    if ((load_packet_u32(data + compressed_packet_flags_offset) & compressed_packet_key_frame) == 0) return false;
    const std::uint64_t payload_size = load_packet_u32(data + compressed_packet_payload_size_offset);
    const std::uint64_t extra_size = load_packet_u32(data + compressed_packet_extradata_size_offset);
    // Two bytes of configuration at least, inside the data (64 bits: the sum of
    // two 32-bit sizes must not wrap into range).
    if (extra_size < 2 || compressed_packet_header_size + payload_size + extra_size > size) return false;
    const std::uint8_t* config = data + compressed_packet_header_size + payload_size;
    // An ADTS header is a framing of its own, not a configuration.
    if (config[0] == 0xFF && (config[1] & 0xF0) == 0xF0) return false;

    static constexpr std::int32_t rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                               16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    static constexpr std::int32_t channels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    const unsigned bits = static_cast<unsigned>(config[0]) << 8 | config[1];
    const unsigned rate_index = (bits >> 7) & 15;
    const unsigned channel_configuration = (bits >> 3) & 15;
    if (rates[rate_index] != frame.sample_rate) return false;
    if (channel_configuration >= 8 || channels[channel_configuration] != frame.channel_count) return false;
    return frame.sample_count == 1024;
}

void send_planar(qellib_send_context& c, const audio_frame_v3& frame, const std::vector<frame_part>& blocks,
                 std::int64_t timecode, std::int64_t timestamp) {
    if (blocks.size() != 1) return;
    // The one block's size is the distance between channels.
    c.sender->send_audio(reinterpret_cast<const float*>(blocks[0].data), blocks[0].size, frame.sample_count,
                         frame.channel_count, frame.sample_rate, timecode, timestamp, frame.metadata);
}

void send_compressed(qellib_send_context& c, const audio_frame_v3& frame, const std::vector<frame_part>& blocks,
                     std::int64_t timecode, std::int64_t timestamp) {
    // Dropped frames consume their number too, so a receiver sees the gap.
    const std::uint16_t sequence = c.audio_sequence++;
    if (blocks.empty()) return;

    std::uint64_t total = 0;
    for (const frame_part& block : blocks) {
        if (block.size <= 0) return;
        total += static_cast<std::uint64_t>(block.size);
    }
    if (total > UINT32_MAX) return;

    // One block is sent from the caller's memory (the engine copies it before
    // the export returns); several are joined into a buffer the message owns.
    std::shared_ptr<std::uint8_t[]> joined;
    // The header is written in place: the application hands writable memory.
    auto* data = const_cast<std::uint8_t*>(blocks[0].data);
    if (blocks.size() > 1) {
        joined.reset(new (std::nothrow) std::uint8_t[total]);
        if (!joined) return;
        std::size_t at = 0;
        for (const frame_part& block : blocks) {
            std::memcpy(joined.get() + at, block.data, static_cast<std::size_t>(block.size));
            at += static_cast<std::size_t>(block.size);
        }
        data = joined.get();
    }

    const bool aac = frame.fourcc == QELlib_FourCC_AAC;
    if (aac && total >= compressed_packet_header_size) store_packet_sequence(data, sequence);
    const bool framed =
        aac ? aac_framing_ok(data, total, frame) : opus_framing_ok(frame.sample_rate, frame.sample_count);
    if (!framed) return;

    sender::compressed_audio audio;
    audio.data = data;
    audio.size = static_cast<std::uint32_t>(total);
    audio.samples = frame.sample_count;
    audio.channels = frame.channel_count;
    audio.sample_rate = frame.sample_rate;
    audio.timecode = timecode;
    audio.timestamp = timestamp;
    c.sender->send_compressed_audio(frame.fourcc, audio, std::shared_ptr<void>(std::move(joined)), frame.metadata,
                                    true);
}

void send_audio(qellib_send_context& c, const audio_frame_v3& frame, const frame_scatter* scatter) {
    const std::vector<frame_part> blocks = audio_blocks(frame, scatter);
    const std::int64_t timestamp =
        frame.timestamp == 0 || frame.timestamp == INT64_MAX ? utc_now_100ns() : frame.timestamp;
    if (c.pace_audio) {
        std::lock_guard lock(c.pacer_audio.mutex);
        c.pacer_audio.pace.wait_next(frame.sample_count, frame.sample_rate);
    }
    std::int64_t timecode = frame.timecode;
    if (timecode == INT64_MAX) {
        timecode = c.clock_main.next_audio_timecode(frame_duration_100ns(frame.sample_count, frame.sample_rate));
    } else {
        c.clock_main.set_anchor(timecode);
    }

    std::lock_guard lock(c.audio_lock);
    switch (frame.fourcc) {
        case QELlib_FourCC_FLTp:
            send_planar(c, frame, blocks, timecode, timestamp);
            break;
        case QELlib_FourCC_Opus:
        case QELlib_FourCC_AAC:
            send_compressed(c, frame, blocks, timecode, timestamp);
            break;
        default:
            break;
    }
}

void send_metadata(qellib_send_context& c, const metadata_frame& frame) {
    if (frame.data == nullptr || !xml_is_well_formed(frame.data)) return;
    std::lock_guard lock(c.metadata_lock);
    const std::int64_t timecode = frame.timecode == INT64_MAX ? c.clock_main.metadata_timecode() : frame.timecode;
    c.sender->send_metadata(frame.data, timecode);
}

}  // namespace

// Out of memory or a failing lock drops the frame like any other.
QELLIB_API void QELlib_send_send_audio_scatter(QELlib_send_instance_t instance, const audio_frame_v3* frame,
                                               const frame_scatter* scatter) {
    export_guard_void([&] {
        if (instance != nullptr && frame != nullptr) send_audio(*instance, *frame, scatter);
    });
}

QELLIB_API void QELlib_send_send_audio_v3(QELlib_send_instance_t instance, const audio_frame_v3* frame) {
    export_guard_void([&] { QELlib_send_send_audio_scatter(instance, frame, nullptr); });
}

QELLIB_API void QELlib_send_send_audio_v2(QELlib_send_instance_t instance, const audio_frame_v2* frame) {
    export_guard_void([&] {
        if (frame == nullptr) return;
        const audio_frame_v3 latest = qel::reference::send::to_latest(*frame);
        QELlib_send_send_audio_v3(instance, &latest);
    });
}

QELLIB_API void QELlib_send_send_audio(QELlib_send_instance_t instance, const audio_frame* frame) {
    export_guard_void([&] {
        if (frame == nullptr) return;
        const audio_frame_v3 latest = qel::reference::send::to_latest(*frame);
        QELlib_send_send_audio_v3(instance, &latest);
    });
}

// A failure drops the text, as one that is not well formed would be.
QELLIB_API void QELlib_send_send_metadata(QELlib_send_instance_t instance, const metadata_frame* frame) {
    export_guard_void([&] {
        if (instance != nullptr && frame != nullptr) send_metadata(*instance, *frame);
    });
}
