// The video decode stage: one received video message in, zero or more frames for the application
// out. The stage reads the info header, lets the stream gate refuse what cannot be decoded yet,
// then either hands compressed data through or decodes it into a frame from the video frame
// allocator in the delivered layout, weaving two field pictures into one frame when asked to.
//
// Threading: one stage per input, run only on that input's video thread; nothing here locks.
// The decoder preference is the one exception: the application's metadata path writes it from
// any thread (an atomic), the video thread reads it. Frames leave by value; their buffers go back
// through the allocator (own lock) and their metadata copies are plain malloc'd texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "QELlib_structs.h"
#include "codecs/codec_interface.h"
#include "codecs/decoder_holder.h"
#include "network/buffer_item.h"
#include "recv/pipeline/frame_allocators.h"

namespace qel::reference::recv {

namespace codecs = Processing::QEL::Codecs;

// A decoder that shows the library's stored default picture while the codec framework refuses a
// stream, until the stream's format changes and a codec accepts it.
class video_decoder final : public codecs::codec_interface::video {
  public:
    explicit video_decoder(uint64_t preference);

    bool set_input(codecs::video_frame_desc* out, const codecs::video_frame_desc* in, const uint8_t* data,
                   int64_t size) override;
    bool get_output(codecs::video_frame_desc* out, const codecs::video_frame_desc* wanted, uint8_t* dst,
                    int64_t stride) override;

    bool shows_default_picture() const { return fallback_ != nullptr; }
    uint64_t preference() const { return preference_; }

  private:
    bool show_default_picture(codecs::video_frame_desc* out, const codecs::video_frame_desc& in);

    uint64_t preference_;
    codecs::video_decoder_holder primary_;
    codecs::video_frame_desc last_input_;
    codecs::video_frame_desc default_desc_;
    std::unique_ptr<codecs::video_decoder_holder> fallback_;
};

class recv_video_decode_stage {
  public:
    recv_video_decode_stage(recv_video_allocator& allocator, int32_t color_no_alpha, int32_t color_with_alpha,
                            bool keep_separate_fields, int32_t video_passthrough_level);
    ~recv_video_decode_stage();
    recv_video_decode_stage(const recv_video_decode_stage&) = delete;
    recv_video_decode_stage& operator=(const recv_video_decode_stage&) = delete;

    // True when `out` holds a frame. `message` is an unscrambled video message; the stage may
    // rewrite its payload in place while decoding.
    bool decode(buffer_item& message, QELlib_video_frame_v2_t& out);
    // Further pictures the last message decoded to; false once there are none.
    bool next(uint32_t message_fourcc, QELlib_video_frame_v2_t& out);

    // Frees the metadata copy and, unless keep_data, gives the buffer back to the allocator.
    void free_frame(QELlib_video_frame_v2_t& frame, bool keep_data = false);
    bool free_v1(const video_frame& frame);

    // A timestamp equal to the last one seen is moved on by one frame duration past the last one
    // given, so that every frame of a sender that does not stamp them gets a distinct time.
    void synthesize_timestamp(QELlib_video_frame_v2_t& frame);

    // 4 always, plus 2 for a software and 1 for a hardware decoder; the next decode that needs a
    // decoder makes a new one when this differs from the preference in use.
    void set_decoder_preference(uint64_t bits) { preference_.store(bits, std::memory_order_relaxed); }
    // Set when the gate refused the last message: the sender is asked for a key frame.
    bool key_frame_request() const { return key_frame_request_; }

    // Testing aids.
    const video_decoder* decoder() const { return decoder_.get(); }
    bool has_pending_field() const { return pending_.data != nullptr; }

  private:
    bool frame_in_sequence(const codecs::video_frame_desc& desc, const uint8_t* data, int64_t size);
    bool must_decode(uint32_t fourcc) const;
    bool pass_through(buffer_item& message, const codecs::video_frame_desc& desc, QELlib_video_frame_v2_t& out);
    bool emit(uint32_t message_fourcc, QELlib_video_frame_v2_t& out);
    uint8_t* scratch_for(uint32_t output_fourcc, int64_t line_length);
    void free_pending();

    recv_video_allocator& allocator_;
    int32_t color_no_alpha_;
    int32_t color_with_alpha_;
    bool keep_separate_fields_;
    int32_t passthrough_level_;
    int64_t last_timestamp_seen_ = INT64_MAX;
    int64_t last_timestamp_given_ = 0;
    std::unique_ptr<video_decoder> decoder_;
    codecs::video_stream_gate gate_;
    codecs::video_frame_desc decoded_;
    QELlib_video_frame_v2_t pending_{};
    std::vector<uint8_t> scratch_;
    bool key_frame_request_ = false;
    std::atomic<uint64_t> preference_{codecs::codec_flag_ffmpeg};
    uint64_t preference_in_use_ = codecs::codec_flag_ffmpeg;
};

}  // namespace qel::reference::recv
