// What the receive engine keeps per stream: a holder that owns the stream's codec and makes a new
// one through the factories whenever the format changes, and, in front of video decoding, a gate
// that lets a frame through only when it can be decoded (a new format starts at a key frame; a
// long-GOP stream must not skip a unit). No locking: each belongs to one decode thread.
#pragma once

#include <memory>

#include "codecs/codec_interface.h"

namespace Processing::QEL::Codecs {

template <class Desc, class Interface>
class decoder_holder {
  public:
    explicit decoder_holder(uint64_t flags) : factory_flags(flags) { clear_desc(last_input); }
    decoder_holder(decoder_holder&& other) noexcept;
    decoder_holder& operator=(decoder_holder&&) = delete;
    decoder_holder(const decoder_holder&) = delete;

    // A format that no codec accepted stays refused, without a factory call, until the format
    // changes or reset() is called.
    bool set_input(Desc* out, const Desc* in, const uint8_t* data, int64_t size);
    // False when no codec is held; the caller's `out` changes only when the codec succeeded.
    bool get_output(Desc* out, const Desc* wanted, uint8_t* dst, int64_t stride);
    void reset();

    const Desc& last() const { return last_input; }
    bool holds_codec() const { return codec != nullptr; }

  private:
    Desc last_input;
    std::shared_ptr<Interface> codec;
    uint64_t factory_flags;
};

using audio_decoder_holder = decoder_holder<audio_frame_desc, codec_interface::audio>;
using video_decoder_holder = decoder_holder<video_frame_desc, codec_interface::video>;
extern template class decoder_holder<audio_frame_desc, codec_interface::audio>;
extern template class decoder_holder<video_frame_desc, codec_interface::video>;

class video_stream_gate {
  public:
    bool accept(const video_frame_desc& frame, const uint8_t* data, int64_t size);

    const video_frame_desc& current_format() const { return current; }
    uint16_t expected() const { return expected_sequence; }

  private:
    video_frame_desc current;
    uint16_t expected_sequence = 0;
};

}  // namespace Processing::QEL::Codecs
