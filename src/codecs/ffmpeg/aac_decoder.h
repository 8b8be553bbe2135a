// AAC access units decoded through FFmpeg's "aac" decoder into planar 32-bit float.
//
// This is the FFmpeg-facing half of the AAC audio codec: it opens the decoder, sends each unit
// (copied into an owned buffer with FFmpeg's zeroed input padding), and gives every decoded frame
// the timecode and timestamp of the unit it came from, matched by decode time, because FFmpeg may
// hold frames back or release several at once.
//
// The queue of units awaiting their frame is capped: a stream whose units all carry the same
// decode time would otherwise grow it without end; the oldest entry goes first.
//
// One thread at a time uses an object; FFmpeg is reached only through the process-wide entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "codecs/ffmpeg/decoder_context.h"
#include "codecs/ffmpeg/ffmpeg_loading.h"

namespace Processing::QEL::Codecs::details {

class ffmpeg_aac_decoder : private ffmpeg_dynamic_loading {
  public:
    // One compressed unit with the times the sender gave it.
    struct unit {
        int64_t pts = 0;
        int64_t dts = 0;
        bool key_frame = false;
        const uint8_t* payload = nullptr;
        size_t payload_size = 0;
        // Decoder set-up carried with the unit; replaces the previous one when present.
        const uint8_t* extradata = nullptr;
        size_t extradata_size = 0;
        int64_t timecode = 0;
        int64_t timestamp = 0;
    };

    // What a decoded frame holds; `matched` says whether a pending unit gave its times.
    struct frame_info {
        int sample_count = 0;
        int channel_count = 0;
        int64_t timecode = 0;
        int64_t timestamp = 0;
        bool matched = false;
    };

    enum class receive_result { frame, nothing_ready, error };

    static constexpr size_t max_pending_units = 64;
    static constexpr int max_channels = 64;

    // Opens the decoder for the stream; `failed` when FFmpeg, its "aac" decoder, or a sound set-up
    // is missing. The extradata (AudioSpecificConfig) may be empty.
    ffmpeg_aac_decoder(int sample_rate, int channel_count, const uint8_t* extradata, size_t extradata_size);
    ffmpeg_aac_decoder(const ffmpeg_aac_decoder&) = delete;
    ffmpeg_aac_decoder& operator=(const ffmpeg_aac_decoder&) = delete;

    bool failed() const { return failed_; }

    // Hands the unit to FFmpeg. False when refused (nothing queued); the object stays usable.
    bool send(const unit& u);

    // Fetches the next decoded frame. The times of a frame no pending unit matches stay those of
    // `reference`.
    receive_result receive(frame_info& out, int64_t reference_timecode, int64_t reference_timestamp);

    // Writes the frame last received as `channel_count` planes of `sample_count` floats, `stride`
    // bytes apart. False (nothing written) unless both counts are the frame's and its sample
    // format is one this class reads (float, planar float, interleaved 16-bit).
    bool write_planar_float(int sample_count, int channel_count, uint8_t* dst, int stride) const;

    size_t pending_units() const { return pending_.size(); }

  private:
    struct pending_unit {
        int64_t dts;
        int64_t timecode;
        int64_t timestamp;
    };

    int frame_channels() const;

    ffmpeg_decoder_context decoder_;
    bool frame_held_ = false;
    std::deque<pending_unit> pending_;
    bool failed_ = true;
};

}  // namespace Processing::QEL::Codecs::details
