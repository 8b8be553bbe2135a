// One channel of planar float audio resampled from one rate to another with a gain: a SpeexDSP
// state (floating-point build, quality 5) whose rates change only when the reduced ratio really
// changes, so that steering the ratio by a fraction of a hertz does not disturb the filter, and
// whose silent blocks skip the filter while keeping its phase and counts.
//
// Not thread-safe: one owner at a time (the frame synchroniser, under its audio lock).
#pragma once

#include <cstdint>
#include <span>

struct SpeexResamplerState_;

class audio_resampler {
  public:
    audio_resampler();
    audio_resampler(float in_hz, float out_hz);
    // The phase of a SpeexDSP state cannot be read out, so a copy starts from a fresh state at the
    // other's ratio and gain.
    audio_resampler(const audio_resampler& other);
    audio_resampler& operator=(const audio_resampler& other);
    audio_resampler(audio_resampler&& other) noexcept;
    audio_resampler& operator=(audio_resampler&& other) noexcept;
    ~audio_resampler();

    // False when the state could not be made (out of memory); such an object produces nothing.
    bool valid() const { return state_ != nullptr; }

    void set_gain(float gain) { gain_ = gain; }
    float gain() const { return gain_; }

    // Rounds both rates to whole hertz. A ratio equal to the current one (also when written with
    // other numbers) leaves the filter alone; a rate that rounds to 0 is refused (false).
    bool set_rates(float in_hz, float out_hz);
    void reset();
    // The reduced ratio num / den (input : output); 0 / 0 without a state.
    void ratio(uint32_t& num, uint32_t& den) const;

    // The most output samples n input samples can give, and the input n outputs need; both with
    // two samples of slack, computed in 64 bits and clamped to the 32-bit range.
    uint32_t output_samples(uint32_t n) const;
    uint32_t input_samples(uint32_t n) const;

    // Resamples from `in` into `out` (element strides in_stride and out_stride), advancing both
    // spans past what was consumed and produced. True when `out` is then full.
    bool process(std::span<const float>& in, std::span<float>& out, uint32_t in_stride = 1, uint32_t out_stride = 1);

  private:
    SpeexResamplerState_* state_ = nullptr;
    float gain_ = 1.0f;
};
