/*
 * Keeps one codec per stream and replaces it when the format changes, and decides which video
 * frames may go to decoding. The holder compares each input with the last description, builds a
 * codec through the factories on a difference, and then passes units and output requests on to it.
 * The gate keeps its own format and sequence number, independent of any holder.
 */
#include "codecs/decoder_holder.h"

#include <utility>

#include "codecs/codec_factory.h"

namespace Processing::QEL::Codecs {

namespace {

bool same_format(const audio_frame_desc& a, const audio_frame_desc& b) {
    return a.fourcc == b.fourcc && a.channel_count == b.channel_count && a.sample_rate == b.sample_rate;
}
// Only these fields force a new codec. A change of frame rate, alpha flag or field mode reaches
// the existing one.
bool same_format(const video_frame_desc& a, const video_frame_desc& b) {
    return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height;
}

std::shared_ptr<codec_interface::audio> make_codec(const audio_frame_desc* in, const uint8_t* data, int64_t size,
                                                   uint64_t flags) {
    return make_audio_codec(in, data, size, flags);
}
std::shared_ptr<codec_interface::video> make_codec(const video_frame_desc* in, const uint8_t* data, int64_t size,
                                                   uint64_t flags) {
    return make_video_codec(in, data, size, flags);
}

}  // namespace

template <class Desc, class Interface>
decoder_holder<Desc, Interface>::decoder_holder(decoder_holder&& other) noexcept
    : last_input(other.last_input), codec(std::move(other.codec)), factory_flags(other.factory_flags) {
    // Without this the emptied source would still remember its format and refuse it, because a
    // matching format with no codec counts as already refused.
    clear_desc(other.last_input);
}

template <class Desc, class Interface>
void decoder_holder<Desc, Interface>::reset() {
    codec.reset();
    clear_desc(last_input);
}

template <class Desc, class Interface>
bool decoder_holder<Desc, Interface>::set_input(Desc* out, const Desc* in, const uint8_t* data, int64_t size) {
    if (same_format(*in, last_input)) {
        // A unit that fails here does not drop the codec, so the next unit of the same format is
        // offered to it again.
        if (codec && codec->set_input(out, in, data, size)) return true;
        clear_desc(*out);
        return false;
    }
    reset();
    // A codec counts only when it accepts the first unit as well as the stream; the last attempt
    // drops every preference.
    for (uint64_t flags = factory_flags;; flags = 0) {
        // With factory_flags 5 the attempts use 5 and then 0; with 0 there is a single attempt.
        // The unit goes to the constructor first and then again to set_input.
        codec = make_codec(in, data, size, flags);
        // Stored even when no codec results, which is how a refused format is remembered.
        last_input = *in;
        if (codec && codec->set_input(out, in, data, size)) return true;
        codec.reset();
        if (flags == 0) break;
    }
    clear_desc(*out);
    return false;
}

template <class Desc, class Interface>
bool decoder_holder<Desc, Interface>::get_output(Desc* out, const Desc* wanted, uint8_t* dst, int64_t stride) {
    if (!codec) return false;
    // Being separate from `out`, it also lets `out` and `wanted` be the same object, even if the
    // codec clears its output before reading `wanted`.
    Desc next;  // a fresh description, as the codec expects to fill
    if (!codec->get_output(&next, wanted, dst, stride)) return false;
    *out = next;
    return true;
}

template class decoder_holder<audio_frame_desc, codec_interface::audio>;
template class decoder_holder<video_frame_desc, codec_interface::video>;

bool video_stream_gate::accept(const video_frame_desc& frame, const uint8_t* data, int64_t size) {
    if (same_format(frame, current))
        return check_frame_sequence(expected_sequence, frame, data, size) == frame_sequence::in_sequence;
    if (!compressed_frame_is_keyframe(frame, data, size)) return false;
    // Runs before `current` changes, so a refused frame does not become the new format. For a
    // long-GOP key frame it also sets the starting sequence number.
    if (check_frame_sequence(expected_sequence, frame, data, size) == frame_sequence::out_of_sequence) return false;
    current = frame;
    return true;
}

}  // namespace Processing::QEL::Codecs
