#include "codecs/ffmpeg/video_decoder.h"

#include <climits>
#include <cstring>

#include "QELlib_structs.h"

namespace Processing::QEL::Codecs::details::video_codec_impl {

namespace {

// FFmpeg's parsers read up to this many bytes past the end of a buffer in one go.
constexpr size_t input_padding = AV_INPUT_BUFFER_PADDING_SIZE;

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

bool convertible(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUV422P ||
           format == AV_PIX_FMT_NV12 || format == AV_PIX_FMT_YUVA422P;
}

const ffmpeg_entry_points& av() { return ffmpeg_dynamic_loading::ffmpeg(); }

}  // namespace

ffmpeg::ffmpeg(const video_frame_desc* in, const uint8_t* data, int64_t size, uint64_t flags) {
    if (in == nullptr || !available() || (flags & codec_flag_ffmpeg) == 0 || size < 0) return;
    const AVCodecID id = codec_id_of(in->fourcc);
    if (id == AV_CODEC_ID_NONE) return;
    if (!dimensions_usable(in->width, in->height)) return;
    const AVCodec* decoder = av().avcodec_find_decoder(id);
    if (decoder == nullptr) return;
    context_ = av().avcodec_alloc_context3(decoder);
    if (context_ == nullptr) return;

    context_->codec_tag = in->fourcc;
    context_->width = in->width;
    context_->height = in->height;
    const packet_span extradata = video_packet_extradata(*in, data, size);
    if (extradata.data != nullptr && extradata.size != 0 && !set_extradata(extradata.data, extradata.size)) return;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    av().av_init_packet(&packet_);
    frame_ = av().av_frame_alloc();
    if (frame_ == nullptr) return;
    if (av().avcodec_open2(context_, decoder, nullptr) < 0) return;
    conversion_ = make_color_conversion_fxlib();
    if (conversion_) failed = false;
}

ffmpeg::~ffmpeg() {
    if (context_ != nullptr) {
        // The extradata buffer is ours: FFmpeg must not free it.
        context_->extradata = nullptr;
        context_->extradata_size = 0;
        av().avcodec_free_context(&context_);
    }
    if (frame_ != nullptr) av().av_frame_free(&frame_);
}

bool ffmpeg::set_extradata(const uint8_t* bytes, size_t size) {
    if (context_ == nullptr) return false;
    if (size > static_cast<size_t>(INT_MAX) - input_padding) return false;
    if (static_cast<int>(size) != context_->extradata_size || extradata_.empty()) {
        // FFmpeg may read the padding, so it must be zero; the context only borrows the buffer.
        extradata_.assign(size + input_padding, 0);
        context_->extradata = extradata_.data();
        context_->extradata_size = static_cast<int>(size);
    }
    std::memcpy(extradata_.data(), bytes, size);
    return true;
}

bool ffmpeg::set_input(video_frame_desc* out, const video_frame_desc* in, const uint8_t* data, int64_t size) {
    if (out == nullptr) return false;
    clear_desc(*out);
    if (failed || in == nullptr) return false;
    compressed_packet_header header;
    if (!read_compressed_packet_header(data, size, &header)) return false;
    const packet_span payload = video_packet_payload(*in, data, size);
    // An empty packet tells FFmpeg the stream has ended; it would take nothing more afterwards.
    if (payload.data == nullptr || payload.size == 0) return false;
    if (payload.size > static_cast<size_t>(INT_MAX) - input_padding) return false;
    const packet_span extradata = video_packet_extradata(*in, data, size);
    if (extradata.data != nullptr && extradata.size != 0 && !set_extradata(extradata.data, extradata.size))
        return false;

    packet_buffer_.assign(payload.size + input_padding, 0);
    std::memcpy(packet_buffer_.data(), payload.data, payload.size);
    packet_.pts = header.pts;
    packet_.dts = header.dts;
    packet_.data = packet_buffer_.data();
    packet_.size = static_cast<int>(payload.size);
    packet_.flags = (header.flags & compressed_packet_key_frame) != 0 ? AV_PKT_FLAG_KEY : 0;
    const int sent = av().avcodec_send_packet(context_, &packet_);
    packet_.data = nullptr;
    packet_.size = 0;
    if (sent < 0) return false;

    // A decoder that never hands a picture back (or one whose pictures carry no unit's time) must
    // not grow the queue without end.
    if (pending_.size() == max_pending_times) pending_.pop_front();
    pending_.push_back({header.pts, in->timecode, in->timestamp});
    const received r = receive_frame(out, *in);
    return r == received::picture || r == received::nothing_ready;
}

ffmpeg::received ffmpeg::receive_frame(video_frame_desc* out, const video_frame_desc& like) {
    clear_desc(*out);
    frame_held_ = false;
    bool dropped = false;
    for (;;) {
        const int r = av().avcodec_receive_frame(context_, frame_);
        if (r == AVERROR(EAGAIN)) return dropped ? received::dropped : received::nothing_ready;
        if (r != 0) return received::error;
        // A picture nothing can convert is taken out of the decoder, so that the next unit can go in.
        if (dimensions_usable(frame_->width, frame_->height) && convertible(frame_->format)) break;
        dropped = true;
    }
    frame_held_ = true;

    *out = like;
    out->has_alpha = frame_->format == AV_PIX_FMT_YUVA422P;
    out->fourcc = out->has_alpha ? QELlib_FourCC_UYVA : QELlib_FourCC_UYVY;
    out->width = frame_->width;
    out->height = frame_->height;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->pts != frame_->pts) continue;
        out->timecode = it->timecode;
        out->timestamp = it->timestamp;
        pending_.erase(it);
        break;
    }
    return received::picture;
}

bool ffmpeg::get_output(video_frame_desc* out, const video_frame_desc* wanted, uint8_t* dst, int64_t stride) {
    if (out == nullptr) return false;
    clear_desc(*out);
    if (failed || !frame_held_ || wanted == nullptr || dst == nullptr) return false;
    if (wanted->width != frame_->width || wanted->height != frame_->height) return false;
    const int64_t row = decoded_line_bytes(wanted->fourcc, wanted->width);
    if (row == 0 || stride < row || stride > INT_MAX) return false;

    const conversion_target target{wanted->fourcc, wanted->width, wanted->height};
    const int s = static_cast<int>(stride);
    bool written = false;
    switch (frame_->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            written = conversion_->convert_from_i420(*frame_, target, dst, s);
            break;
        case AV_PIX_FMT_YUV422P:
            written = conversion_->convert_from_i422(*frame_, target, dst, s);
            break;
        case AV_PIX_FMT_NV12:
            written = conversion_->convert_from_nv12(*frame_, target, dst, s);
            break;
        case AV_PIX_FMT_YUVA422P:
            written = conversion_->convert_from_yuva422(*frame_, target, dst, s);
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
