// AAC audio (code 255) through the audio codec interface: one access unit behind a
// compressed_packet_header per unit, decoded by FFmpeg into planar 32-bit float. The header gives
// the unit's times and key flag; its extradata (an AudioSpecificConfig) sets the decoder up and
// replaces the previous one when a later unit carries it.
//
// One thread at a time uses an object.
#pragma once

#include <memory>

#include "codecs/codec_interface.h"
#include "codecs/ffmpeg/aac_decoder.h"

namespace Processing::QEL::Codecs::details::audio_codec_impl {

class ffmpeg final : public codec_interface::audio {
  public:
    // Accepts code 255 when FFmpeg is available and its "aac" decoder opens for the description's
    // rate and channel count; `failed` stays set otherwise. `flags` is not read.
    ffmpeg(const audio_frame_desc* in, const uint8_t* data, int64_t size, uint64_t flags);

    bool set_input(audio_frame_desc* out, const audio_frame_desc* in, const uint8_t* data, int64_t size) override;
    bool get_output(audio_frame_desc* out, const audio_frame_desc* wanted, uint8_t* dst, int64_t stride) override;

    bool failed = true;

  private:
    // Describes the next decoded frame in `out` (all zero when FFmpeg holds none); false on a
    // decoder error.
    bool receive_frame(audio_frame_desc* out, const audio_frame_desc& like);

    std::unique_ptr<ffmpeg_aac_decoder> decoder_;
};

}  // namespace Processing::QEL::Codecs::details::audio_codec_impl
