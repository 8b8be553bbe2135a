/*
 * Owns one FFmpeg decoder and the buffers it reads from. Calls go in a fixed order: allocate, then
 * settings through context() and set_extradata, then open, then send and receive. The frame record
 * is made in open, and its presence is what send and receive check before they go on.
 */
#include "codecs/ffmpeg/decoder_context.h"

#include <climits>
#include <cstring>

namespace Processing::QEL::Codecs::details {

namespace {

constexpr size_t input_padding = AV_INPUT_BUFFER_PADDING_SIZE;

}  // namespace

ffmpeg_decoder_context::~ffmpeg_decoder_context() {
    if (context_ != nullptr) {
        // avcodec_free_context would release this pointer with FFmpeg's allocator, but the memory
        // belongs to the extradata_ vector.
        context_->extradata = nullptr;
        context_->extradata_size = 0;
        ffmpeg().avcodec_free_context(&context_);
    }
    if (frame_ != nullptr) ffmpeg().av_frame_free(&frame_);
}

bool ffmpeg_decoder_context::allocate(const AVCodec* decoder) {
    if (!available() || decoder == nullptr || context_ != nullptr) return false;
    context_ = ffmpeg().avcodec_alloc_context3(decoder);
    return context_ != nullptr;
}

bool ffmpeg_decoder_context::open(const AVCodec* decoder) {
    // frame_ also marks that opening was attempted, so an object whose open failed can't be opened
    // again.
    if (context_ == nullptr || frame_ != nullptr) return false;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ffmpeg().av_init_packet(&packet_);
    frame_ = ffmpeg().av_frame_alloc();
    return frame_ != nullptr && ffmpeg().avcodec_open2(context_, decoder, nullptr) >= 0;
}

bool ffmpeg_decoder_context::set_extradata(const uint8_t* bytes, size_t size) {
    if (context_ == nullptr || (bytes == nullptr && size != 0)) return false;
    if (size > static_cast<size_t>(INT_MAX) - input_padding) return false;
    // The empty test covers a first call with size 0, where the lengths already agree but no
    // padded buffer exists yet.
    if (extradata_.empty() || static_cast<int>(size) != context_->extradata_size) {
        extradata_.assign(size + input_padding, 0);
        context_->extradata = extradata_.data();
        context_->extradata_size = static_cast<int>(size);
    }
    if (size != 0) std::memcpy(extradata_.data(), bytes, size);
    return true;
}

bool ffmpeg_decoder_context::send(const uint8_t* payload, size_t size, int64_t pts, int64_t dts, bool key_frame) {
    if (frame_ == nullptr || (payload == nullptr && size != 0)) return false;
    // Keeps size plus padding within an int, the type of FFmpeg's size fields.
    if (size > static_cast<size_t>(INT_MAX) - input_padding) return false;
    packet_buffer_.assign(size + input_padding, 0);
    if (size != 0) std::memcpy(packet_buffer_.data(), payload, size);
    packet_.pts = pts;
    packet_.dts = dts;
    packet_.data = packet_buffer_.data();
    packet_.size = static_cast<int>(size);
    packet_.flags = key_frame ? AV_PKT_FLAG_KEY : 0;
    const int sent = ffmpeg().avcodec_send_packet(context_, &packet_);
    // The packet must not keep pointing into a buffer that the next send may reallocate.
    packet_.data = nullptr;
    packet_.size = 0;
    // AVERROR(EAGAIN) is negative too, so a full decoder counts as a refusal and the unit is not
    // kept for later.
    return sent >= 0;
}

int ffmpeg_decoder_context::receive() {
    if (frame_ == nullptr) return AVERROR(EINVAL);
    return ffmpeg().avcodec_receive_frame(context_, frame_);
}

}  // namespace Processing::QEL::Codecs::details
