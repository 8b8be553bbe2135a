// H.264 and HEVC with alpha ("A264", "AEVC"): each coded picture is twice the picture's height,
// the colour picture above and its alpha, carried as luma, below. The unit's header names the
// inner codec ("H264" or "HEVC"); an inner decoder holder decodes it like any such stream, and
// the double-height UYVY result is split into the picture and its alpha in the wanted layout.
//
// Pictures can come back later than their units: each unit's aspect ratio waits in a capped queue
// and goes to the pictures in order. The scratch picture lives with the object and only grows.
// One thread at a time uses an object; the inner holder and its codec belong to it.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "codecs/codec_interface.h"
#include "codecs/decoder_holder.h"

namespace Processing::QEL::Codecs::details::video_codec_impl {

class codec_h264_hevc_alpha final : public codec_interface::video {
  public:
    static constexpr size_t max_pending_aspects = 64;

    // Accepts "A264" and "AEVC"; whether the inner stream decodes shows at the first set_input.
    codec_h264_hevc_alpha(const video_frame_desc* in, const uint8_t* data, int64_t size, uint64_t flags);

    bool set_input(video_frame_desc* out, const video_frame_desc* in, const uint8_t* data, int64_t size) override;
    bool get_output(video_frame_desc* out, const video_frame_desc* wanted, uint8_t* dst, int64_t stride) override;

    bool failed = true;

  private:
    void describe_outer(video_frame_desc* out);

    video_decoder_holder inner;
    std::vector<uint8_t> scratch;
    std::deque<float> aspect_queue;
};

}  // namespace Processing::QEL::Codecs::details::video_codec_impl
