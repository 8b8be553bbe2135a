/*
 * Adapts an FFmpeg AAC decoder to the audio codec interface, taking units behind the compressed
 * packet header and delivering planar float. Each set_input sends one unit and fetches the first
 * decoded frame; each get_output writes the fetched frame and fetches the next. Callers should
 * therefore repeat get_output until the returned description is all zero before sending another
 * unit.
 */
#include "codecs/ffmpeg/aac_codec.h"

#include <climits>

namespace Processing::QEL::Codecs::details::audio_codec_impl {

namespace {

constexpr uint32_t fourcc_planar_float = make_fourcc("FLTp");

}  // namespace

// An early return leaves `failed` untouched, which the factory reads as a refusal. Missing
// extradata is no reason to refuse here; the decoder gets an empty span and its own verdict
// decides.
ffmpeg::ffmpeg(const audio_frame_desc* in, const uint8_t* data, int64_t size, uint64_t) {
    if (in == nullptr || in->fourcc != fourcc_aac || size < 0) return;
    const packet_span extradata = audio_packet_extradata(*in, data, size);
    decoder_ = std::make_unique<ffmpeg_aac_decoder>(in->sample_rate, in->channel_count, extradata.data, extradata.size);
    if (!decoder_->failed()) failed = false;
}

bool ffmpeg::set_input(audio_frame_desc* out, const audio_frame_desc* in, const uint8_t* data, int64_t size) {
    if (out == nullptr) return false;
    // Cleared before any check so that every later failure leaves it all zero. `in` must be a
    // different object, or its fields would be lost here.
    clear_desc(*out);
    if (failed || in == nullptr) return false;
    compressed_packet_header header;
    if (!read_compressed_packet_header(data, size, &header)) return false;
    const packet_span payload = audio_packet_payload(*in, data, size);
    // An empty packet tells FFmpeg the stream has ended; it would take nothing more afterwards.
    if (payload.data == nullptr || payload.size == 0) return false;
    const packet_span extradata = audio_packet_extradata(*in, data, size);

    ffmpeg_aac_decoder::unit u;
    u.pts = header.pts;
    u.dts = header.dts;
    u.key_frame = (header.flags & compressed_packet_key_frame) != 0;
    u.payload = payload.data;
    u.payload_size = payload.size;
    u.extradata = extradata.data;
    u.extradata_size = extradata.size;
    u.timecode = in->timecode;
    u.timestamp = in->timestamp;
    if (!decoder_->send(u)) return false;
    // True with an all-zero `out` means the unit was taken but no frame is ready yet.
    return receive_frame(out, *in);
}

// `like` supplies what the frame does not override, such as the sample rate and the borrowed
// metadata pointer. It must not be the same object as `out`, which is cleared first.
bool ffmpeg::receive_frame(audio_frame_desc* out, const audio_frame_desc& like) {
    clear_desc(*out);
    ffmpeg_aac_decoder::frame_info frame;
    switch (decoder_->receive(frame, like.timecode, like.timestamp)) {
        case ffmpeg_aac_decoder::receive_result::nothing_ready:
            return true;
        case ffmpeg_aac_decoder::receive_result::error:
            return false;
        case ffmpeg_aac_decoder::receive_result::frame:
            break;
    }
    *out = like;
    out->fourcc = fourcc_planar_float;
    out->sample_count = frame.sample_count;
    out->channel_count = frame.channel_count;
    out->timecode = frame.timecode;
    out->timestamp = frame.timestamp;
    return true;
}

bool ffmpeg::get_output(audio_frame_desc* out, const audio_frame_desc* wanted, uint8_t* dst, int64_t stride) {
    if (out == nullptr) return false;
    clear_desc(*out);
    if (failed || wanted == nullptr || dst == nullptr || wanted->fourcc != fourcc_planar_float) return false;
    // Each plane must hold its samples, and the planes must not overlap.
    if (wanted->sample_count <= 0 || stride < int64_t(wanted->sample_count) * int64_t(sizeof(float)) ||
        stride > INT_MAX)
        return false;
    // 1024 samples need a stride of at least 4096 bytes. The cast keeps the value because strides
    // above INT_MAX were refused above.
    if (!decoder_->write_planar_float(wanted->sample_count, wanted->channel_count, dst, static_cast<int>(stride)))
        return false;
    // If this fetch fails the call returns false, although the samples requested are already in
    // `dst`.
    return receive_frame(out, *wanted);
}

}  // namespace Processing::QEL::Codecs::details::audio_codec_impl
