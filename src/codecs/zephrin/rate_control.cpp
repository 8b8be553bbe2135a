/*
 * Advises a compression quality from the sizes of frames already coded. Each frame report renews
 * the byte target if the format changed, then passes the size through the shared ladder, which
 * leaves a new suggested quality for the query to return. The functions that take the mutex
 * themselves are init, frame and the two quality queries; set_target and update expect it to be
 * held already.
 */
#include "codecs/zephrin/rate_control.h"

#include <cassert>
#include <cmath>

#include "codecs/zephrin/encoder.h"
#include "codecs/zephrin/rate_ladder.h"

namespace Processing::QEL::Codecs {

// Zeroed format fields make the first report of a real format count as a change, which computes
// the target. Until the ladder decides otherwise, the initial quality is the advice.
void zephrin_rate_control_init(zephrin_rate_control* c, int32_t initial_quality, zephrin_bit_rate_function f) {
    std::lock_guard lock(c->mutex);
    c->bit_rate_function = f;
    c->fourcc = 0;
    c->width = c->height = 0;
    c->rate_numerator = c->rate_denominator = 0;
    c->target_size = 0;
    for (int k = 0; k < 5; ++k) c->up_thresholds[k] = c->down_thresholds[k] = 0;
    for (int32_t& s : c->recent_sizes) s = 0;
    c->sizes_counted = 0;
    c->progressive = true;
    c->quality_used = c->suggested_quality = initial_quality;
}

void zephrin_rate_control_frame(zephrin_rate_control* c, uint32_t fourcc, int32_t width, int32_t height,
                                int32_t rate_numerator, int32_t rate_denominator, bool progressive,
                                int32_t quality_used, float factor, int32_t frame_size) {
    std::lock_guard lock(c->mutex);
    if (fourcc != c->fourcc || width != c->width || height != c->height || rate_numerator != c->rate_numerator ||
        rate_denominator != c->rate_denominator || progressive != c->progressive) {
        c->fourcc = fourcc;
        c->width = width;
        c->height = height;
        c->rate_numerator = rate_numerator;
        c->rate_denominator = rate_denominator;
        c->progressive = progressive;
        // Rounds to the nearest whole rate: 30000/1001 gives 30500 / 1001 = 30. A zero denominator
        // gives 0, and so no target.
        const int32_t fps = rate_denominator == 0 ? 0 : (rate_numerator + rate_denominator / 2) / rate_denominator;
        const int32_t bits = c->bit_rate_function ? c->bit_rate_function(width, height, fps, fourcc) : 0;
        int32_t target = 0;
        if (fps != 0) {
            // The added 0.5 rounds the later truncation. With 120000000 bits, factor 1 and 30
            // frames per second, the target is 120000000 / 240 = 500000 bytes.
            const float scaled = std::fma(static_cast<float>(bits), factor, 0.5f);
            // Beyond the 32-bit range the bit rate is meaningless: no target rather than an
            // undefined conversion.
            if (std::isfinite(scaled) && scaled < 2147483648.0f && scaled > -2147483648.0f)
                target = static_cast<int32_t>(scaled) / (8 * fps);
        }
        zephrin_rate_control_set_target(c, target);
    }
    // Must be set before the update, which counts its steps from this quality.
    c->quality_used = quality_used;
    zephrin_rate_control_update(c, frame_size);
}

int32_t zephrin_rate_control_quality(zephrin_rate_control* c) {
    std::lock_guard lock(c->mutex);
    // Snapped only on reading; the stored suggestion stays as the ladder left it.
    return zephrin_rate_control_snap_quality(c->suggested_quality);
}

int32_t zephrin_rate_control_last_quality(zephrin_rate_control* c) {
    std::lock_guard lock(c->mutex);
    return c->quality_used;
}

// Reads progressive, so that field must be current before the call. An interlaced target of 100000
// becomes 50000 per field, with up thresholds near 55000, 66000 and 79200 and down thresholds near
// 45000, 36000 and 28800.
void zephrin_rate_control_set_target(zephrin_rate_control* c, int32_t t) {
    assert(c->mutex.held() && "the quality query reads these fields from other threads");
    c->sizes_counted = 0;
    for (int32_t& s : c->recent_sizes) s = 0;
    const int32_t a = c->progressive ? t : t / 2;
    c->target_size = a;
    float up = static_cast<float>(a) * 1.1f, down = static_cast<float>(a) * 0.9f;
    for (int k = 0; k < 5; ++k) {
        c->up_thresholds[k] = static_cast<int32_t>(up);
        c->down_thresholds[k] = static_cast<int32_t>(down);
        up *= 1.2f;
        down *= 0.8f;
    }
}

void zephrin_rate_control_update(zephrin_rate_control* c, int32_t n) {
    assert(c->mutex.held() && "the quality query reads these fields from other threads");
    const int64_t mean = zephrin_ladder_record(c->recent_sizes, &c->sizes_counted, n);
    c->suggested_quality = zephrin_ladder_propose(n, mean, c->quality_used, c->target_size, c->up_thresholds,
                                                  c->down_thresholds, c->suggested_quality);
}

int32_t zephrin_rate_control_snap_quality(int32_t q) { return zephrin_snap_quality(q); }

}  // namespace Processing::QEL::Codecs
