#include "codecs/native_audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace Processing::QEL::Codecs {

namespace {

constexpr uint32_t fourcc_fltp = make_fourcc("FLTp");
// The stored value of a sample equal to its channel's scale.
constexpr float full_scale = 32767.0f;

template <class T>
T* plane_at(T* base, int64_t stride, int32_t c) {
    using byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
    return reinterpret_cast<T*>(reinterpret_cast<byte*>(base) + static_cast<ptrdiff_t>(stride) * c);
}

// Payload bytes are read and written one at a time: received payloads follow a metadata text of
// any length, so nothing in them is aligned, and the format is little-endian on every host.
float load_f32(const uint8_t* p) {
    return std::bit_cast<float>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
void store_f32(uint8_t* p, float f) {
    const uint32_t u = std::bit_cast<uint32_t>(f);
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
    p[2] = uint8_t(u >> 16);
    p[3] = uint8_t(u >> 24);
}
int16_t load_s16(const uint8_t* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }
void store_s16(uint8_t* p, int16_t v) {
    p[0] = uint8_t(uint16_t(v));
    p[1] = uint8_t(uint16_t(v) >> 8);
}

// The largest |x|, compared strictly so that a NaN sample never becomes the scale.
float channel_scale(const float* x, int32_t samples) {
    float s = 0.0f;
    for (size_t j = 0; j < size_t(samples); ++j) {
        const float a = std::fabs(x[j]);
        if (a > s) s = a;
    }
    return s;
}

// Truncation of the fused f x x + 0.5: 32767 for the positive peak, -32766 for the negative one.
// What a finite peak can never give (a NaN sample; a scale so small that f overflowed) saturates
// instead of being converted out of range.
int16_t quantise(float f, float x) {
    const float t = std::fmaf(f, x, 0.5f);
    if (std::isnan(t)) return 0;
    if (t >= full_scale) return 32767;
    if (t <= -32768.0f) return -32768;
    return int16_t(t);
}

// -0.0 counts as silent too.
int32_t count_sounding(const uint8_t* scales, int32_t channels) {
    int32_t k = 0;
    for (int32_t c = 0; c < channels; ++c) k += load_f32(scales + 4 * c) != 0.0f;
    return k;
}

// One channel of `step` interleaved s16 channels, starting at its first sample.
void read_s16_channel(const uint8_t* first, int32_t step, int32_t samples, float g, float* dst) {
    const size_t bytes_per_frame = 2 * size_t(step);
    for (size_t j = 0; j < size_t(samples); ++j) dst[j] = float(load_s16(first + bytes_per_frame * j)) * g;
}

}  // namespace

bool native_audio_counts_usable(int32_t channels, int32_t samples) {
    return channels > 0 && channels <= native_audio_max_channels && samples > 0 && samples <= native_audio_max_samples;
}

int64_t native_audio_capacity(int32_t channels, int32_t samples) {
    if (!native_audio_counts_usable(channels, samples)) return 0;
    return 4 * int64_t(channels) + 2 * int64_t(samples) * channels;
}

int64_t write_native_audio(const float* src, int64_t src_stride, int32_t channels, int32_t samples, uint8_t* dst,
                           int64_t capacity) {
    if (!src || !dst || !native_audio_counts_usable(channels, samples) || capacity < 4 * int64_t(channels)) return 0;
    for (int32_t c = 0; c < channels; ++c) store_f32(dst + 4 * c, channel_scale(plane_at(src, src_stride, c), samples));
    const int32_t sounding = count_sounding(dst, channels);
    const int64_t used = 4 * int64_t(channels) + 2 * int64_t(samples) * sounding;
    if (capacity < used) return 0;
    uint8_t* sample_part = dst + 4 * channels;
    const size_t bytes_per_frame = 2 * size_t(sounding);
    int32_t k = 0;
    for (int32_t c = 0; c < channels; ++c) {
        const float s = load_f32(dst + 4 * c);
        if (s == 0.0f) continue;
        const float f = full_scale / s;
        const float* x = plane_at(src, src_stride, c);
        uint8_t* out = sample_part + 2 * k;
        for (size_t j = 0; j < size_t(samples); ++j) store_s16(out + bytes_per_frame * j, quantise(f, x[j]));
        ++k;
    }
    return used;
}

int64_t native_audio_payload_size(const uint8_t* data, int64_t size, int32_t channels, int32_t samples) {
    if (!data || !native_audio_counts_usable(channels, samples) || size < 4 * int64_t(channels)) return 0;
    const int64_t needed = 4 * int64_t(channels) + 2 * int64_t(samples) * count_sounding(data, channels);
    return size < needed ? 0 : needed;
}

void read_native_audio(const uint8_t* data, int32_t channels, int32_t samples, float* dst, int64_t dst_stride) {
    if (!native_audio_counts_usable(channels, samples)) return;
    const int32_t sounding = count_sounding(data, channels);
    const uint8_t* sample_part = data + 4 * channels;
    int32_t k = 0;
    for (int32_t c = 0; c < channels; ++c) {
        float* p = plane_at(dst, dst_stride, c);
        const float s = load_f32(data + 4 * c);
        if (s == 0.0f) {
            std::fill_n(p, samples, 0.0f);
            continue;
        }
        read_s16_channel(sample_part + 2 * k, sounding, samples, s / full_scale, p);
        ++k;
    }
}

void read_interleaved_s16(const uint8_t* data, int32_t channels, int32_t samples, float* dst, int64_t dst_stride) {
    if (!native_audio_counts_usable(channels, samples)) return;
    // The same factor as the library's s16 sample kernels at a gain of 1.
    const float g = 1.0f / full_scale;
    for (int32_t c = 0; c < channels; ++c)
        read_s16_channel(data + 2 * c, channels, samples, g, plane_at(dst, dst_stride, c));
}

namespace details::audio_codec_impl {

qel_audio::qel_audio(const audio_frame_desc* in, const uint8_t*, int64_t, uint64_t) {
    failed = true;
    if (!in || in->fourcc != fourcc_fowt) return;
    failed = false;
}

void qel_audio::forget_pending() {
    pending_data = nullptr;
    pending_size = 0;
    clear_desc(pending);
}

bool qel_audio::set_input(audio_frame_desc* out, const audio_frame_desc* in, const uint8_t* data, int64_t size) {
    // Whatever was pending is replaced, or dropped when this unit is refused: its bytes need not
    // stay valid once the caller has moved on.
    forget_pending();
    if (!out) return false;
    clear_desc(*out);
    if (!in || !data || !native_audio_counts_usable(in->channel_count, in->sample_count)) return false;
    // The counts come from the info header and the bytes from the payload; nothing ties them
    // together but this check, done before any sample is read.
    if (in->fourcc == fourcc_fowt) {
        if (native_audio_payload_size(data, size, in->channel_count, in->sample_count) == 0) return false;
    } else if (in->fourcc == fourcc_sowt) {
        if (size < 2 * int64_t(in->sample_count) * in->channel_count) return false;
    } else {
        // Nothing could decode it; accepting would report samples that are never written.
        return false;
    }
    pending_data = data;
    pending_size = size;
    pending = *in;
    *out = *in;
    out->fourcc = fourcc_fltp;
    return true;
}

bool qel_audio::get_output(audio_frame_desc* out, const audio_frame_desc* wanted, uint8_t* dst, int64_t stride) {
    if (!out) return false;
    clear_desc(*out);
    if (!pending_data || pending_size == 0) return true;
    // A mismatch keeps the input for a later call with the right description.
    if (!wanted || wanted->fourcc != fourcc_fltp || wanted->sample_count != pending.sample_count ||
        wanted->channel_count != pending.channel_count || !dst)
        return false;
    float* planes = reinterpret_cast<float*>(dst);
    if (pending.fourcc == fourcc_fowt)
        read_native_audio(pending_data, pending.channel_count, pending.sample_count, planes, stride);
    else
        read_interleaved_s16(pending_data, pending.channel_count, pending.sample_count, planes, stride);
    forget_pending();
    return true;
}

}  // namespace details::audio_codec_impl

}  // namespace Processing::QEL::Codecs
