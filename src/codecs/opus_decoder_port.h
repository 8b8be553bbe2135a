// Opus audio (FourCC "Opus"), one bare multistream packet per unit, decoded by libopus into planar
// 32-bit float.
//
// The stream's channels are carried as (n + 1) / 2 streams of which n / 2 are coupled, mapped in
// order: channels 0 and 1 from the first coupled stream, 2 and 3 from the second, an odd last
// channel from the last, mono, stream. set_input decodes one packet into an interleaved buffer
// that lives as long as the object; get_output de-interleaves it into the caller's planes. The
// object holds at most one decoded packet: a second set_input before get_output is refused.
//
// A packet libopus cannot decode still yields its span, as libopus's loss concealment (which
// fades to silence), when the unit's sample count is a valid Opus duration; the stream then
// carries on with the next packet without a gap in its timing.
//
// One thread at a time uses an object; libopus keeps no state outside it.
#pragma once

#include <memory>
#include <vector>

#include "codecs/codec_interface.h"

struct OpusMSDecoder;

namespace Processing::QEL::Codecs {

inline constexpr uint32_t fourcc_opus = make_fourcc("Opus");
// The most channels a multistream layout can carry.
inline constexpr int32_t opus_max_channels = 255;

namespace details::audio_codec_impl {

class opus final : public codec_interface::audio {
  public:
    // Accepts "Opus" with 1 to 255 channels at a rate libopus decodes (8, 12, 16, 24 or 48 kHz).
    opus(const audio_frame_desc* in, const uint8_t* data, int64_t size, uint64_t flags);

    bool set_input(audio_frame_desc* out, const audio_frame_desc* in, const uint8_t* data, int64_t size) override;
    bool get_output(audio_frame_desc* out, const audio_frame_desc* wanted, uint8_t* dst, int64_t stride) override;

    bool failed = true;

  private:
    struct decoder_release {
        void operator()(OpusMSDecoder* d) const;
    };
    int decode(const audio_frame_desc& in, const uint8_t* data, int64_t size);

    std::unique_ptr<OpusMSDecoder, decoder_release> decoder;
    int32_t sample_rate = 0;
    int32_t channel_count = 0;
    // The last decoded packet, interleaved; sized once for the longest packet, `waiting` floats
    // of it hold an output not yet taken.
    std::vector<float> samples;
    size_t waiting = 0;
};

}  // namespace details::audio_codec_impl

}  // namespace Processing::QEL::Codecs
