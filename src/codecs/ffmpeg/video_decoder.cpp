/*
 * Feeds compressed units to FFmpeg's send and receive calls and keeps at most one decoded picture
 * between calls. The constructor opens the decoder, set_input sends a unit and asks for a picture,
 * and get_output converts the held picture and asks for the next. Both go through receive_frame,
 * which fills the description and sets frame_held_. A caller can therefore repeat get_output for
 * as long as it returns a filled description, since one unit may release several pictures.
 */
#include "codecs/ffmpeg/video_decoder.h"

#include <climits>

#include "QELlib_structs.h"

namespace Processing::QEL::Codecs::details::video_codec_impl {

namespace {

AVCodecID codec_id_of(uint32_t fourcc) {
    switch (fourcc) {
        case QELlib_FourCC_H264:
            return AV_CODEC_ID_H264;
        case QELlib_FourCC_HEVC:
            return AV_CODEC_ID_HEVC;
        case make_fourcc("VP90"):
            return AV_CODEC_ID_VP9;
        default:
            // Zephrin has its own port; no other decoder of that format is used.
            return AV_CODEC_ID_NONE;
    }
}

// Keep this list in step with the switch in get_output: a format admitted here without a case
// there would be held and described, yet every attempt to write it would be refused.
bool convertible(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUV422P ||
           format == AV_PIX_FMT_NV12 || format == AV_PIX_FMT_YUVA422P;
}

const ffmpeg_entry_points& av() { return ffmpeg_dynamic_loading::ffmpeg(); }

}  // namespace

// Each early return leaves `failed` at its initial true. The availability test comes before the
// first use of av(), whose pointers are null when the loading found nothing.
ffmpeg::ffmpeg(const video_frame_desc* in, const uint8_t* data, int64_t size, uint64_t flags) {
    if (in == nullptr || !available() || (flags & codec_flag_ffmpeg) == 0 || size < 0) return;
    const AVCodecID id = codec_id_of(in->fourcc);
    if (id == AV_CODEC_ID_NONE) return;
    if (!dimensions_usable(in->width, in->height)) return;
    const AVCodec* decoder = av().avcodec_find_decoder(id);
    if (!decoder_.allocate(decoder)) return;

    AVCodecContext* context = decoder_.context();
    // The tag, size and extradata go into the context before open, because FFmpeg reads them while
    // it initialises the decoder.
    context->codec_tag = in->fourcc;
    context->width = in->width;
    context->height = in->height;
    const packet_span extradata = video_packet_extradata(*in, data, size);
    if (extradata.data != nullptr && extradata.size != 0 && !decoder_.set_extradata(extradata.data, extradata.size))
        return;
    if (!decoder_.open(decoder)) return;
    // `failed` is cleared only once a conversion exists, so get_output can use conversion_ without
    // testing it.
    conversion_ = make_color_conversion_fxlib();
    if (conversion_) failed = false;
}

// Returns true with a cleared description when the unit was taken but no picture is ready yet.
// False can also come after the unit was sent, when receiving failed or only unusable pictures
// came out.
bool ffmpeg::set_input(video_frame_desc* out, const video_frame_desc* in, const uint8_t* data, int64_t size) {
    if (out == nullptr) return false;
    clear_desc(*out);
    if (failed || in == nullptr) return false;
    compressed_packet_header header;
    if (!read_compressed_packet_header(data, size, &header)) return false;
    const packet_span payload = video_packet_payload(*in, data, size);
    // An empty packet tells FFmpeg the stream has ended; it would take nothing more afterwards.
    if (payload.data == nullptr || payload.size == 0) return false;
    const packet_span extradata = video_packet_extradata(*in, data, size);
    if (extradata.data != nullptr && extradata.size != 0 && !decoder_.set_extradata(extradata.data, extradata.size))
        return false;
    if (!decoder_.send(payload.data, payload.size, header.pts, header.dts,
                       (header.flags & compressed_packet_key_frame) != 0))
        return false;

    // A decoder that never hands a picture back (or one whose pictures carry no unit's time) must
    // not grow the queue without end.
    if (pending_.size() == max_pending_times) pending_.pop_front();
    // Queued only after a successful send, so a refused unit leaves no times behind, and before
    // receiving, because the decoder may return this very unit's picture at once.
    pending_.push_back({header.pts, in->timecode, in->timestamp});
    const received r = receive_frame(out, *in);
    return r == received::picture || r == received::nothing_ready;
}

// Clearing frame_held_ first gives up any earlier picture, even if no new one follows. Fields the
// frame does not supply are copied from `like`.
ffmpeg::received ffmpeg::receive_frame(video_frame_desc* out, const video_frame_desc& like) {
    clear_desc(*out);
    frame_held_ = false;
    const AVFrame& frame = decoder_.frame();
    bool dropped = false;
    for (;;) {
        const int r = decoder_.receive();
        // EAGAIN means FFmpeg wants more input. If a picture was discarded on the way, the result
        // is `dropped`, so that set_input does not report an ordinary wait.
        if (r == AVERROR(EAGAIN)) return dropped ? received::dropped : received::nothing_ready;
        if (r != 0) return received::error;
        // A picture nothing can convert is taken out of the decoder, so that the next unit can go in.
        if (dimensions_usable(frame.width, frame.height) && convertible(frame.format)) break;
        dropped = true;
    }
    frame_held_ = true;

    *out = like;
    out->has_alpha = frame.format == AV_PIX_FMT_YUVA422P;
    out->fourcc = out->has_alpha ? QELlib_FourCC_UYVA : QELlib_FourCC_UYVY;
    out->width = frame.width;
    out->height = frame.height;
    // Searches by presentation time instead of taking the front. With units sent at 0, 3 and 1,
    // the picture stamped 1 takes the third entry and leaves 3 waiting. When no entry matches, the
    // times copied from `like` stay.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->pts != frame.pts) continue;
        out->timecode = it->timecode;
        out->timestamp = it->timestamp;
        pending_.erase(it);
        break;
    }
    return received::picture;
}

// `out` describes the next picture, not the one just written. A refusal before that point keeps
// the held picture, so the caller can retry with a corrected layout; after a success it cannot be
// written again.
bool ffmpeg::get_output(video_frame_desc* out, const video_frame_desc* wanted, uint8_t* dst, int64_t stride) {
    if (out == nullptr) return false;
    clear_desc(*out);
    if (failed || !frame_held_ || wanted == nullptr || dst == nullptr) return false;
    const AVFrame& frame = decoder_.frame();
    // Nothing is scaled here, so the wanted size must equal the frame's own, which may have
    // changed mid-stream.
    if (wanted->width != frame.width || wanted->height != frame.height) return false;
    const int64_t row = decoded_line_bytes(wanted->fourcc, wanted->width);
    // The upper bound protects the narrowing to int below; the conversions take an int stride.
    if (row == 0 || stride < row || stride > INT_MAX) return false;

    const conversion_target target{wanted->fourcc, wanted->width, wanted->height};
    const int s = static_cast<int>(stride);
    bool written = false;
    switch (frame.format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            written = conversion_->convert_from_i420(frame, target, dst, s);
            break;
        case AV_PIX_FMT_YUV422P:
            written = conversion_->convert_from_i422(frame, target, dst, s);
            break;
        case AV_PIX_FMT_NV12:
            written = conversion_->convert_from_nv12(frame, target, dst, s);
            break;
        case AV_PIX_FMT_YUVA422P:
            written = conversion_->convert_from_yuva422(frame, target, dst, s);
            break;
        default:
            break;
    }
    if (!written) return false;
    // The picture is written whatever comes next; a dropped or failing next picture only means
    // there is none to describe.
    receive_frame(out, *wanted);
    return true;
}

}  // namespace Processing::QEL::Codecs::details::video_codec_impl
