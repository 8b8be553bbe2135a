// One FFmpeg decoder as the audio and video ports drive it: its codec context, the packet record
// each unit is sent in, and the frame record FFmpeg decodes into.
//
// FFmpeg may read up to its input padding past the end of a packet or of the configuration data,
// and that padding must be zero; a message leaves too little room after a payload, and not zeroed.
// So both are copied into owned buffers with zeroed padding, which the context only borrows: the
// destructor detaches the configuration data before FFmpeg frees the context.
//
// One thread at a time uses an object; FFmpeg is reached only through the process-wide entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/ffmpeg/ffmpeg_loading.h"

namespace Processing::QEL::Codecs::details {

class ffmpeg_decoder_context : private ffmpeg_dynamic_loading {
  public:
    ffmpeg_decoder_context() = default;
    ~ffmpeg_decoder_context();
    ffmpeg_decoder_context(const ffmpeg_decoder_context&) = delete;
    ffmpeg_decoder_context& operator=(const ffmpeg_decoder_context&) = delete;

    // Makes the context for `decoder`, to be set up through context() before open(); false when
    // FFmpeg is not available or makes none.
    bool allocate(const AVCodec* decoder);
    // Asks for pictures and samples as early as FFmpeg can give them and opens the decoder.
    bool open(const AVCodec* decoder);

    // The configuration data; the buffer is made again only when the length changes.
    bool set_extradata(const uint8_t* bytes, size_t size);
    // A padded copy of the payload goes to FFmpeg; false when FFmpeg refuses it.
    bool send(const uint8_t* payload, size_t size, int64_t pts, int64_t dts, bool key_frame);
    // The next decoded frame into frame(): 0, AVERROR(EAGAIN) when FFmpeg wants more input, or an error.
    int receive();

    AVCodecContext* context() const { return context_; }
    const AVFrame& frame() const { return *frame_; }

  private:
    AVCodecContext* context_ = nullptr;
    AVPacket packet_{};
    AVFrame* frame_ = nullptr;
    std::vector<uint8_t> packet_buffer_;
    std::vector<uint8_t> extradata_;
};

}  // namespace Processing::QEL::Codecs::details
