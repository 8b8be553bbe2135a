/*
 * Steers the encoder's quality by the size of its coded pictures. Target and limit set the
 * thresholds; zephrin_encoder_update_rate then records each size and lets the ladder propose the
 * pending quality, while the lower_quality functions cut the current quality at once when a size
 * is over the limit. The ladder functions work only on what they are passed, so they serve other
 * callers too.
 */
#include <algorithm>

#include "codecs/zephrin/encoder.h"
#include "codecs/zephrin/rate_ladder.h"

namespace Processing::QEL::Codecs {

void zephrin_encoder_set_target_size(zephrin_encoder* e, int32_t bytes_per_picture) {
    const int32_t a = e->progressive ? bytes_per_picture : bytes_per_picture / 2;
    e->target_size = a;
    const int32_t limit = e->size_limit;
    int32_t centre = a;
    // Keeps the band clear of the limit. With limit 120000 and target 110000 the gap of 10000 is
    // under 20000, so the centre drops to 100000; target_size itself stays 110000.
    if (limit == 0)
        centre = a;
    else if (a == 0)
        centre = 0;
    else if (limit - a < limit / 6)  // the target is within a sixth of the limit, or above it
        centre = limit - limit / 6;
    double up = centre * 1.1, down = centre * 0.9;
    for (int k = 0; k < 5; ++k) {
        e->up_thresholds[k] = static_cast<int32_t>(up);
        e->down_thresholds[k] = static_cast<int32_t>(down);
        up *= 1.2;
        down *= 0.8;
    }
    // Old sizes need no clearing: the mean is used only after four new ones have replaced them.
    e->sizes_counted = 0;
}

void zephrin_encoder_set_size_limit(zephrin_encoder* e, int32_t bytes_per_picture) {
    const int32_t limit = e->progressive ? bytes_per_picture : bytes_per_picture / 2;
    // Stored first, because zephrin_encoder_set_target_size reads it when it places the centre.
    e->size_limit = limit;
    if (limit != 0 && e->up_thresholds[1] != 0 && limit < e->up_thresholds[1])
        zephrin_encoder_set_target_size(e, 2 * (limit - limit / 4));
}

// Sizes 100, 200, 300, 400 return 100, 200, 300 and then the mean 250; a fifth of 500 replaces the
// 100 and returns 350.
int64_t zephrin_ladder_record(int32_t* recent_sizes, int32_t* sizes_counted, int32_t size) {
    recent_sizes[*sizes_counted % 4] = size;
    ++*sizes_counted;
    if (*sizes_counted < 4) return size;
    int64_t sum = 0;
    for (int k = 0; k < 4; ++k) sum += recent_sizes[k];
    return sum / 4;
}

int32_t zephrin_ladder_propose(int32_t n, int64_t mean, int32_t q, int32_t a, const int32_t* up, const int32_t* down,
                               int32_t current) {
    int32_t p = current;
    if (a != 0) {
        if (n > up[0] || n < down[0]) {
            // Tries the widest threshold first, so the largest fitting step wins. A raise past 97
            // falls through to a smaller step: from 95, a very small picture fails with 5, 4 and 3
            // and ends at 97.
            for (int k = 4; k >= 0; --k) {
                const int step = k + 1;
                if (n > up[k]) {
                    p = q - step;
                    break;
                }
                if (n < down[k] && q + step <= 97) {
                    p = q + step;
                    break;
                }
            }
        } else if (n > a && mean > a) {
            // Size and mean must lie on the same side of the target, so one outlier among four
            // does not move the quality.
            p = q - 1;
        } else if (n < a && mean < a) {
            p = q + 1;  // no cap: the only way to 98 and 99
        }
    }
    if (p > 50) {
        const int32_t snapped = zephrin_snap_quality(p);
        if (snapped != p) {
            // Goes one further in the direction of travel, as the snap could otherwise undo the
            // step. The bound of 98 keeps a raise within 99.
            if (q > p && snapped > p) return p - 1;
            if (q < p && p <= 98 && snapped < p) return p + 1;
        }
    }
    return p;
}

void zephrin_encoder_update_rate(zephrin_encoder* e, int32_t n) {
    const int64_t mean = zephrin_ladder_record(e->recent_sizes, &e->sizes_counted, n);
    e->pending_quality = zephrin_ladder_propose(n, mean, e->quality, e->target_size, e->up_thresholds,
                                                e->down_thresholds, e->pending_quality);
    if (e->largest_size == 0) {
        e->largest_size = n;
    } else if (n > e->largest_size) {
        // With a valid reference in delta mode only the flag is raised and the recorded maximum
        // stays; either way the countdown restarts at 5.
        if (e->delta_mode && e->reference_valid)
            e->delta_overflow = 1;
        else
            e->largest_size = n;
        e->forced_intra_countdown = 5;
    }
}

// Assumes each quality step saves an eighth of the limit. For 130000 against 100000 the estimate
// falls to 117500, 105000 and 92500, so the quality drops by 3, but not below 52.
bool zephrin_encoder_lower_quality_for_limit(zephrin_encoder* e, int64_t n, int64_t limit) {
    if (e->quality <= 52) return false;
    e->reference_valid = false;
    // A limit under 8 bytes would make the step zero.
    const int64_t step = std::max<int64_t>(1, limit / 8);
    int q = e->quality;
    do {
        n -= step;
        --q;
    } while (n > limit && q > 52);
    q = std::max(q, 52);
    // The encoder may settle on another quality than the one asked for, so lower values are tried
    // until one is taken as given or 52 is reached.
    zephrin_encoder_set_quality(e, q);
    while (e->quality != q && q > 52) zephrin_encoder_set_quality(e, --q);
    return true;
}

bool zephrin_encoder_lower_quality_for_size(zephrin_encoder* e, int32_t n) {
    if (e->size_limit == 0 || n <= e->size_limit) return false;
    // The reference is invalidated even when the quality is already too low to drop, and the
    // result is still true.
    if (!zephrin_encoder_lower_quality_for_limit(e, n, e->size_limit)) e->reference_valid = false;
    return true;
}

}  // namespace Processing::QEL::Codecs
