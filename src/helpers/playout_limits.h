// Bounds on received audio beyond which a block is not media any sender makes. The playout
// objects refuse such blocks before they size anything from them.
#pragma once

#include "QELlib.h"

namespace qel::helpers {

constexpr int max_audio_channels = 1024;
constexpr int max_audio_samples = 1 << 20;
constexpr int max_audio_rate = 768000;

// Planar float audio whose counts are in bounds and whose planes do not overlap.
template <class Frame>
bool usable_planar_audio(const Frame& f, const void* data, int32_t channel_stride) {
    return data && f.channel_count > 0 && f.channel_count <= max_audio_channels && f.sample_count > 0 &&
           f.sample_count <= max_audio_samples && f.sample_rate > 0 && f.sample_rate <= max_audio_rate &&
           static_cast<int64_t>(channel_stride) >= int64_t{4} * f.sample_count;
}

}  // namespace qel::helpers
