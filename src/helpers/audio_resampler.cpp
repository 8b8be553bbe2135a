/*
 * Resamples a single float channel through one SpeexDSP state, which is also the place where the
 * input : output ratio lives. ratio() reads it back, and copying, set_rates and the two size
 * estimates build on that reading. process() moves the caller's spans forward by the counts the
 * library reports, so a caller can continue from partly used buffers. A null state, left by a
 * failed creation or by a move, is an accepted condition that the methods test for.
 */
#include "helpers/audio_resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "convert/audio_samples.h"

namespace {

constexpr int quality = 5;

// The pair serves both as the exact ratio and as the nominal rates. A failed creation shows as a
// null return, so err is not consulted.
SpeexResamplerState* make_state(uint32_t num, uint32_t den) {
    int err = 0;
    return speex_resampler_init_frac(1, num, den, num, den, quality, &err);
}

uint32_t clamp32(uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

uint32_t round_hz(float hz) {
    // Adding a half and truncating rounds to the nearest hertz: 47999.6 becomes 48000.1, then
    // 48000.
    const float r = hz + 0.5f;
    // Not-a-number and negative rates fall to 0, which set_rates refuses.
    if (!(r >= 1.0f)) return 0;
    // This is 2^32, the first float beyond the uint32_t range; converting it or anything larger
    // would be undefined.
    if (r >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(r);
}

}  // namespace

audio_resampler::audio_resampler() : state_(make_state(48000, 48000)) {}

audio_resampler::audio_resampler(float in_hz, float out_hz) : audio_resampler() { set_rates(in_hz, out_hz); }

audio_resampler::audio_resampler(const audio_resampler& other) : gain_(other.gain_) {
    uint32_t num = 48000, den = 48000;
    // ratio() would write 0 / 0 for a moved-from source, so the 1 : 1 default stands in its place.
    if (other.state_) other.ratio(num, den);
    state_ = make_state(num, den);
}

audio_resampler& audio_resampler::operator=(const audio_resampler& other) {
    if (this == &other) return *this;
    uint32_t num = 48000, den = 48000;
    if (other.state_) other.ratio(num, den);
    if (state_) {
        speex_resampler_set_rate_frac(state_, num, den, num, den);
        // Changing the rate keeps the filter history, so it is cleared here; otherwise the old
        // stream's tail would sound in the new one.
        speex_resampler_reset_mem(state_);
    } else {
        state_ = make_state(num, den);
    }
    gain_ = other.gain_;
    return *this;
}

audio_resampler::audio_resampler(audio_resampler&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), gain_(other.gain_) {}

audio_resampler& audio_resampler::operator=(audio_resampler&& other) noexcept {
    if (this == &other) return *this;
    if (state_) speex_resampler_destroy(state_);
    state_ = std::exchange(other.state_, nullptr);
    gain_ = other.gain_;
    return *this;
}

audio_resampler::~audio_resampler() {
    if (state_) speex_resampler_destroy(state_);
}

void audio_resampler::ratio(uint32_t& num, uint32_t& den) const {
    num = den = 0;
    if (state_) speex_resampler_get_ratio(state_, &num, &den);
}

bool audio_resampler::set_rates(float in_hz, float out_hz) {
    if (!state_) return false;
    const uint32_t i = round_hz(in_hz), o = round_hz(out_hz);
    if (i == 0 || o == 0) return false;
    uint32_t num = 0, den = 0;
    ratio(num, den);
    // Cross-multiplying compares the ratios without division: 96000 : 48000 against a held 2 : 1
    // gives 96000 * 1 == 48000 * 2. Products of two 32-bit values need the 64-bit casts.
    if (static_cast<uint64_t>(i) * den == static_cast<uint64_t>(o) * num) return true;
    return speex_resampler_set_rate_frac(state_, i, o, i, o) == RESAMPLER_ERR_SUCCESS;
}

void audio_resampler::reset() {
    if (state_) speex_resampler_reset_mem(state_);
}

uint32_t audio_resampler::output_samples(uint32_t n) const {
    uint32_t num = 0, den = 0;
    ratio(num, den);
    if (num == 0) return 2;
    // From 44100 to 48000 the ratio is 147 / 160, so 1024 samples give (163840 + 73) / 147 = 1115,
    // plus 2 is 1117.
    return clamp32((static_cast<uint64_t>(n) * den + num / 2) / num + 2);
}

uint32_t audio_resampler::input_samples(uint32_t n) const {
    uint32_t num = 0, den = 0;
    ratio(num, den);
    if (den == 0) return 2;
    return clamp32((static_cast<uint64_t>(n) * num + den / 2) / den + 2);
}

bool audio_resampler::process(std::span<const float>& in, std::span<float>& out, uint32_t in_stride,
                              uint32_t out_stride) {
    if (!state_ || in_stride == 0 || out_stride == 0) return out.empty();
    uint32_t in_len = clamp32(in.size() / in_stride);
    uint32_t out_len = clamp32(out.size() / out_stride);
    if (in_len == 0 || out_len == 0) return out_len == 0;
    speex_resampler_set_input_stride(state_, in_stride);
    speex_resampler_set_output_stride(state_, out_stride);

    const float* s = in.data();
    const auto at = [&](uint32_t k) { return s[static_cast<size_t>(k) * in_stride]; };
    // Probing the first, middle and last sample rejects typical sound cheaply; the full scan runs
    // only when all three are zero.
    bool silent = at(0) == 0.0f && at(in_len / 2) == 0.0f && at(in_len - 1) == 0.0f;
    for (uint32_t k = 1; silent && k + 1 < in_len; ++k) silent = at(k) == 0.0f;

    float* d = out.data();
    if (silent) {
        // The library takes zeros into its history when it is given no input, so the phase and
        // both counts move exactly as for real silence; what it produces from the tail of earlier
        // sound is replaced by true silence.
        speex_resampler_process_float(state_, 0, nullptr, &in_len, d, &out_len);
        for (uint32_t k = 0; k < out_len; ++k) d[static_cast<size_t>(k) * out_stride] = 0.0f;
    } else {
        speex_resampler_process_float(state_, 0, s, &in_len, d, &out_len);
        if (std::fabs(gain_ - 1.0f) > 0.00001f) {
            if (out_stride == 1)
                scale_planar_float(d, 0, d, 0, static_cast<int>(out_len), 1, gain_);
            else
                for (uint32_t k = 0; k < out_len; ++k) d[static_cast<size_t>(k) * out_stride] *= gain_;
        }
    }
    in = in.subspan(std::min(in.size(), static_cast<size_t>(in_len) * in_stride));
    out = out.subspan(std::min(out.size(), static_cast<size_t>(out_len) * out_stride));
    // A remainder shorter than one stride counts as full, matching the truncating division that
    // set out_len.
    return out.size() < out_stride;
}
