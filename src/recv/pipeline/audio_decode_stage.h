// The audio decode stage: one received audio message in, zero or more planar float frames
// ("FLTp") for the application out, or the compressed Opus or AAC data handed through undecoded
// when the receiver asked for it.
//
// Threading: one stage per input, run only on that input's audio thread; nothing here locks.
// Frames leave by value; their buffers go back through the allocator (own lock) and their
// metadata copies are plain malloc'd texts.
#pragma once

#include <cstdint>
#include <memory>

#include "QELlib_structs.h"
#include "codecs/codec_interface.h"
#include "codecs/decoder_holder.h"
#include "network/buffer_item.h"
#include "recv/pipeline/frame_allocators.h"

namespace qel::reference::recv {

class recv_audio_decode_stage {
  public:
    recv_audio_decode_stage(recv_audio_allocator& allocator, int32_t audio_passthrough_level);
    recv_audio_decode_stage(const recv_audio_decode_stage&) = delete;
    recv_audio_decode_stage& operator=(const recv_audio_decode_stage&) = delete;

    // True when `out` holds a frame. `message` is an unscrambled audio message.
    bool decode(buffer_item& message, audio_frame_v3& out);
    // Further blocks the last message decoded to; false once there are none.
    bool next(audio_frame_v3& out);

    // A timestamp equal to the last one seen is moved on by one block's duration past the last
    // one given, so that every block of a sender that does not stamp them gets a distinct time.
    void synthesize_timestamp(audio_frame_v3& frame);

    // Frees the metadata copy and, unless keep_data, gives the buffer back to the allocator.
    void free_frame(audio_frame_v3& frame, bool keep_data = false);
    bool free_v1(const audio_frame& frame);
    bool free_v2(const audio_frame_v2& frame);

  private:
    bool must_decode(uint32_t fourcc) const;
    bool pass_through(buffer_item& message, const Processing::QEL::Codecs::audio_frame_desc& desc, audio_frame_v3& out);
    bool emit(audio_frame_v3& out);

    recv_audio_allocator& allocator_;
    int32_t passthrough_level_;
    int64_t last_timestamp_seen_ = INT64_MAX;
    int64_t last_timestamp_given_ = 0;
    std::unique_ptr<Processing::QEL::Codecs::audio_decoder_holder> decoder_;
    Processing::QEL::Codecs::audio_frame_desc decoded_;
};

}  // namespace qel::reference::recv
