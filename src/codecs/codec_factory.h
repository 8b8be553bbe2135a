// Choosing the codec class for a stream from its first unit. The candidates are constructed in a
// fixed order and the first whose constructor accepts the stream is kept; when none does and the
// flags hold preferences, the stream is tried once more with only codec_flag_ffmpeg of them.
// The factories hold no state and may run on several threads at once.
#pragma once

#include <memory>

#include "codecs/codec_interface.h"

namespace Processing::QEL::Codecs {

std::shared_ptr<codec_interface::audio> make_audio_codec(const audio_frame_desc* in, const uint8_t* data, int64_t size,
                                                         uint64_t flags);
std::shared_ptr<codec_interface::video> make_video_codec(const video_frame_desc* in, const uint8_t* data, int64_t size,
                                                         uint64_t flags);

}  // namespace Processing::QEL::Codecs
