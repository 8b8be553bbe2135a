// H.264, HEVC and VP9 units decoded through the FFmpeg libraries loaded at run time, and written
// into the caller's layout by the library's own colour conversion.
//
// A unit is one compressed picture behind a compressed_packet_header. Its payload is copied into an
// owned buffer with FFmpeg's zeroed input padding before it is sent (a message leaves too little
// room after the payload, and not zeroed). FFmpeg may hand pictures back later than the units that
// coded them and, for streams with B-frames, in another order: every unit's times wait in a capped
// queue, and a picture takes the times of the unit whose presentation time it carries (FFmpeg
// stamps a picture's decode time with the unit that released it, which is not the one that coded
// it once pictures are reordered).
//
// Pictures whose size or pixel format changes mid-stream are described at their new size; a
// picture of a size above codec_max_dimension or of a pixel format no conversion reads is dropped,
// so that it never blocks the decoder. Zephrin streams are left to the decompress port.
//
// One thread at a time uses an object; FFmpeg is reached only through the process-wide entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "codecs/codec_interface.h"
#include "codecs/ffmpeg/color_conversion.h"
#include "codecs/ffmpeg/decoder_context.h"
#include "codecs/ffmpeg/ffmpeg_loading.h"

namespace Processing::QEL::Codecs::details::video_codec_impl {

class ffmpeg final : public codec_interface::video, private ffmpeg_dynamic_loading {
  public:
    static constexpr size_t max_pending_times = 64;

    // Accepts "H264", "HEVC" and "VP90" when `flags` holds codec_flag_ffmpeg, FFmpeg is available
    // and its decoder opens; `failed` stays set otherwise.
    ffmpeg(const video_frame_desc* in, const uint8_t* data, int64_t size, uint64_t flags);
    ffmpeg(const ffmpeg&) = delete;
    ffmpeg& operator=(const ffmpeg&) = delete;

    bool set_input(video_frame_desc* out, const video_frame_desc* in, const uint8_t* data, int64_t size) override;
    bool get_output(video_frame_desc* out, const video_frame_desc* wanted, uint8_t* dst, int64_t stride) override;

    size_t pending_times() const { return pending_.size(); }

    bool failed = true;

  private:
    struct pending_time {
        int64_t pts;
        int64_t timecode;
        int64_t timestamp;
    };
    enum class received { picture, nothing_ready, dropped, error };

    received receive_frame(video_frame_desc* out, const video_frame_desc& like);

    ffmpeg_decoder_context decoder_;
    bool frame_held_ = false;
    std::deque<pending_time> pending_;
    std::shared_ptr<color_conversion> conversion_;
};

}  // namespace Processing::QEL::Codecs::details::video_codec_impl
