// Quality adviser for applications that send video they compressed with Zephrin themselves:
// the sender feeds it each frame's size and quality and answers the application's quality
// query from it. Every field is guarded by the record's mutex, since the query comes from
// other threads.
#pragma once

#include <cstdint>

#include "lib/owned_mutex.h"

namespace Processing::QEL::Codecs {

// Bits per second for a format (width, height, frames per second, FourCC); 0 = no target.
using zephrin_bit_rate_function = int32_t (*)(int32_t width, int32_t height, int32_t fps, uint32_t fourcc);

struct zephrin_rate_control {
    zephrin_bit_rate_function bit_rate_function = nullptr;
    uint32_t fourcc = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t rate_numerator = 0;
    int32_t rate_denominator = 0;
    int32_t quality_used = 0;
    int32_t suggested_quality = 0;
    int32_t target_size = 0;  // bytes per field, 0 = no advice
    int32_t up_thresholds[5] = {};
    int32_t down_thresholds[5] = {};
    int32_t recent_sizes[4] = {};
    int32_t sizes_counted = 0;
    bool progressive = true;
    qel::lib::owned_mutex mutex;
};

void zephrin_rate_control_init(zephrin_rate_control* control, int32_t initial_quality,
                               zephrin_bit_rate_function bit_rate_function);
void zephrin_rate_control_frame(zephrin_rate_control* control, uint32_t fourcc, int32_t width, int32_t height,
                                int32_t rate_numerator, int32_t rate_denominator, bool progressive,
                                int32_t quality_used, float factor, int32_t frame_size);
int32_t zephrin_rate_control_quality(zephrin_rate_control* control);
int32_t zephrin_rate_control_last_quality(zephrin_rate_control* control);
void zephrin_rate_control_set_target(zephrin_rate_control* control, int32_t bytes_per_frame);
void zephrin_rate_control_update(zephrin_rate_control* control, int32_t frame_size);
int32_t zephrin_rate_control_snap_quality(int32_t quality);

}  // namespace Processing::QEL::Codecs
