// The quality ladder shared by the encoder's size control and the send-side rate control:
// they differ in how they build their thresholds, not in how they decide.
#pragma once

#include <cstdint>

namespace Processing::QEL::Codecs {

// Puts a size into the ring of the last four; returns their mean once four were counted,
// else the size itself.
int64_t zephrin_ladder_record(int32_t* recent_sizes, int32_t* sizes_counted, int32_t size);

// The quality proposal after a picture of `size` bytes coded at `quality`, with a target of
// `target` bytes (0 = no decision) and its five up and down thresholds: steps of 5 down to 1 by
// how far the size left the band (raises stop at 97), one step inside the band when the size
// and the mean of four agree, otherwise `current` unchanged. Proposals that the snap would
// round back towards `quality` are stepped over.
int32_t zephrin_ladder_propose(int32_t size, int64_t mean, int32_t quality, int32_t target, const int32_t* up,
                               const int32_t* down, int32_t current);

}  // namespace Processing::QEL::Codecs
