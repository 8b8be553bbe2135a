#include "codecs/ffmpeg/aac_decoder.h"

#include <cstring>
#include <limits>

#include "convert/audio_samples.h"

namespace Processing::QEL::Codecs::details {

namespace {

// The AAC stream's code where a FourCC would stand.
constexpr unsigned aac_codec_tag = 255;
constexpr int aac_frame_size = 1024;
// FFmpeg's parsers read up to this many bytes past the end of a buffer in one go.
constexpr size_t input_padding = AV_INPUT_BUFFER_PADDING_SIZE;

}  // namespace

ffmpeg_aac_decoder::ffmpeg_aac_decoder(int sample_rate, int channel_count, const uint8_t* extradata,
                                       size_t extradata_size) {
    if (!available()) return;
    if (sample_rate <= 0 || channel_count <= 0 || channel_count > max_channels) return;
    const ffmpeg_entry_points& f = ffmpeg();
    const AVCodec* decoder = f.avcodec_find_decoder_by_name("aac");
    if (decoder == nullptr) return;
    context_ = f.avcodec_alloc_context3(decoder);
    if (context_ == nullptr) return;

    context_->sample_rate = sample_rate;
    context_->codec_tag = aac_codec_tag;
    context_->frame_size = aac_frame_size;
    context_->channels = channel_count;
    context_->channel_layout = static_cast<uint64_t>(f.av_get_default_channel_layout(channel_count));
    if (extradata != nullptr && extradata_size != 0 && !set_extradata(extradata, extradata_size)) return;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    f.av_init_packet(&packet_);
    frame_ = f.av_frame_alloc();
    if (frame_ == nullptr) return;
    if (f.avcodec_open2(context_, decoder, nullptr) >= 0) failed_ = false;
}

ffmpeg_aac_decoder::~ffmpeg_aac_decoder() {
    if (context_ != nullptr) {
        // The extradata buffer is ours: FFmpeg must not free it.
        context_->extradata = nullptr;
        context_->extradata_size = 0;
        ffmpeg().avcodec_free_context(&context_);
    }
    if (frame_ != nullptr) ffmpeg().av_frame_free(&frame_);
}

bool ffmpeg_aac_decoder::set_extradata(const uint8_t* bytes, size_t size) {
    if (context_ == nullptr) return false;
    if (size > static_cast<size_t>(std::numeric_limits<int>::max()) - input_padding) return false;
    // FFmpeg may read the padding, so it must be zero; the context only borrows the buffer.
    extradata_.assign(size + input_padding, 0);
    std::memcpy(extradata_.data(), bytes, size);
    context_->extradata = extradata_.data();
    context_->extradata_size = static_cast<int>(size);
    return true;
}

bool ffmpeg_aac_decoder::send(const unit& u) {
    if (failed_) return false;
    if (u.payload == nullptr && u.payload_size != 0) return false;
    if (u.payload_size > static_cast<size_t>(std::numeric_limits<int>::max()) - input_padding) return false;
    if (u.extradata != nullptr && u.extradata_size != 0 && !set_extradata(u.extradata, u.extradata_size)) return false;

    // A message leaves too little room after the payload, and not zeroed, for FFmpeg's padding.
    packet_buffer_.assign(u.payload_size + input_padding, 0);
    if (u.payload_size != 0) std::memcpy(packet_buffer_.data(), u.payload, u.payload_size);
    packet_.pts = u.pts;
    packet_.dts = u.dts;
    packet_.data = packet_buffer_.data();
    packet_.size = static_cast<int>(u.payload_size);
    packet_.flags = u.key_frame ? AV_PKT_FLAG_KEY : 0;
    const int sent = ffmpeg().avcodec_send_packet(context_, &packet_);
    packet_.data = nullptr;
    packet_.size = 0;
    if (sent < 0) return false;

    if (pending_.size() == max_pending_units) pending_.pop_front();
    pending_.push_back({u.dts, u.timecode, u.timestamp});
    return true;
}

int ffmpeg_aac_decoder::frame_channels() const { return frame_->ch_layout.nb_channels; }

ffmpeg_aac_decoder::receive_result ffmpeg_aac_decoder::receive(frame_info& out, int64_t reference_timecode,
                                                               int64_t reference_timestamp) {
    out = frame_info{};
    frame_held_ = false;
    if (failed_) return receive_result::error;
    const int r = ffmpeg().avcodec_receive_frame(context_, frame_);
    if (r == AVERROR(EAGAIN)) return receive_result::nothing_ready;
    if (r != 0) return receive_result::error;
    frame_held_ = true;

    out.sample_count = frame_->nb_samples;
    out.channel_count = frame_channels();
    out.timecode = reference_timecode;
    out.timestamp = reference_timestamp;
    // Units whose decode time the frame has passed produced no frame of their own.
    while (!pending_.empty() && pending_.front().dts < frame_->pkt_dts) pending_.pop_front();
    if (!pending_.empty() && pending_.front().dts == frame_->pkt_dts) {
        out.timecode = pending_.front().timecode;
        out.timestamp = pending_.front().timestamp;
        out.matched = true;
    }
    return receive_result::frame;
}

bool ffmpeg_aac_decoder::write_planar_float(int sample_count, int channel_count, uint8_t* dst, int stride) const {
    if (!frame_held_) return false;
    if (sample_count != frame_->nb_samples || channel_count != frame_channels() || sample_count <= 0) return false;
    float* out = reinterpret_cast<float*>(dst);
    const int out_stride = stride;
    switch (frame_->format) {
        case AV_SAMPLE_FMT_FLT:
            convert_interleaved_float_to_planar_float(reinterpret_cast<const float*>(frame_->data[0]), out, out_stride,
                                                      sample_count, channel_count, 1.0f);
            return true;
        case AV_SAMPLE_FMT_FLTP:
            for (int c = 0; c < channel_count; ++c) {
                scale_planar_float(reinterpret_cast<const float*>(frame_->extended_data[c]), 0,
                                   reinterpret_cast<float*>(dst + static_cast<ptrdiff_t>(c) * stride), 0, sample_count,
                                   1, 1.0f);
            }
            return true;
        case AV_SAMPLE_FMT_S16:
            convert_interleaved_s16_to_planar_float(reinterpret_cast<const int16_t*>(frame_->data[0]), out, out_stride,
                                                    sample_count, channel_count, 1.0f);
            return true;
        default:
            // Planar integer and double layouts would be read past their first plane as interleaved.
            return false;
    }
}

}  // namespace Processing::QEL::Codecs::details
