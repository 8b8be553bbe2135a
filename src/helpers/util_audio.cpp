// Interleaved audio to and from the library's planar float, and the interleaved send helpers.
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "QELlib.h"
#include "convert/audio_samples.h"
#include "helpers/receive_calls.h"
#include "lib/export_guard.h"

namespace {

// Integer full scale stands for this float value.
float full_scale_of(int32_t reference_level) { return std::pow(10.0f, static_cast<float>(reference_level) * 0.05f); }

// The header fields every conversion copies; false when there are no samples to convert.
template <class Src, class Dst>
bool copy_header(const Src& src, Dst& dst) {
    // The header is written before the counts are tested, so an empty source still passes on its
    // rate, counts and timecode. The destination's data pointer, stride and reference level stay
    // untouched because the conversions read them afterwards as the caller's settings.
    dst.sample_rate = src.sample_rate;
    dst.channel_count = src.channel_count;
    dst.sample_count = src.sample_count;
    dst.timecode = src.timecode;
    // Only a v2 destination has these two fields reset, so a pointer left over from an earlier use
    // of the record does not travel on with the new samples.
    if constexpr (std::is_same_v<Dst, audio_frame_v2>) {
        dst.metadata = nullptr;
        dst.timestamp = 0;
    }
    // Zero and negative counts both give false, which keeps them away from the sample loops.
    return src.channel_count >= 1 && src.sample_count >= 1;
}

// A destination the caller gave no buffer says so by coming back all zero.
template <class Dst>
bool has_buffer(Dst* dst) {
    if (dst->data) return true;
    *dst = Dst{};
    return false;
}

template <class Planar>
void planar_to_16s(const Planar* src, audio_frame_interleaved_16s* dst) {
    // The order of the tests matters: both pointers are proved before has_buffer looks into the
    // destination, and a destination without a buffer is cleared before any header is copied into
    // it.
    if (!src || !dst || !has_buffer(dst) || !copy_header(*src, *dst)) return;
    // The level is read from the destination, so the caller must set it beforehand. A level of 20
    // gives 10^(20 * 0.05) = 10, so samples are multiplied by 0.1 and a float of 10.0 lands on
    // integer full scale.
    convert_planar_float_to_interleaved_s16(src->data, src->channel_stride, dst->data, src->sample_count,
                                            src->channel_count, 1.0f / full_scale_of(dst->reference_level));
}

template <class Planar>
void from_16s(const audio_frame_interleaved_16s* src, Planar* dst) {
    if (!src || !dst || !has_buffer(dst) || !copy_header(*src, *dst)) return;
    // The inverse of the scaling above, with the level taken from the source: at level 20 a
    // full-scale integer becomes 10.0. The destination's channel stride is not worked out here, so
    // the caller must have set it to fit its buffer.
    convert_interleaved_s16_to_planar_float(src->data, dst->data, dst->channel_stride, src->sample_count,
                                            src->channel_count, full_scale_of(src->reference_level));
}

template <class Planar>
void planar_to_32s(const Planar* src, audio_frame_interleaved_32s* dst) {
    if (!src || !dst || !has_buffer(dst) || !copy_header(*src, *dst)) return;
    // The scale follows the same rule as for 16 bits: level 0 gives 10^0 = 1, so a float of 1.0 is
    // integer full scale.
    convert_planar_float_to_interleaved_s32(src->data, src->channel_stride, dst->data, src->sample_count,
                                            src->channel_count, 1.0f / full_scale_of(dst->reference_level));
}

template <class Planar>
void from_32s(const audio_frame_interleaved_32s* src, Planar* dst) {
    if (!src || !dst || !has_buffer(dst) || !copy_header(*src, *dst)) return;
    convert_interleaved_s32_to_planar_float(src->data, dst->data, dst->channel_stride, src->sample_count,
                                            src->channel_count, full_scale_of(src->reference_level));
}

template <class Planar>
void planar_to_32f(const Planar* src, audio_frame_interleaved_32f* dst) {
    if (!src || !dst || !has_buffer(dst) || !copy_header(*src, *dst)) return;
    // Float samples need no reference level, so the factor of 1.0 passes them on unscaled and only
    // the layout changes.
    convert_planar_float_to_interleaved_float(src->data, src->channel_stride, dst->data, src->sample_count,
                                              src->channel_count, 1.0f);
}

template <class Planar>
void from_32f(const audio_frame_interleaved_32f* src, Planar* dst) {
    if (!src || !dst || !has_buffer(dst) || !copy_header(*src, *dst)) return;
    // As in the integer forms, the destination's stride comes from the caller.
    convert_interleaved_float_to_planar_float(src->data, dst->data, dst->channel_stride, src->sample_count,
                                              src->channel_count, 1.0f);
}

// Limits of one block a sender takes; beyond them the temporary buffer is refused rather than sized.
constexpr int32_t max_send_channels = 1024;
// This is 1,048,576 samples for each channel. The byte stride worked out from it below, four times
// as much, still fits in 32 bits.
constexpr int32_t max_send_samples = 1 << 20;

template <class Interleaved>
void send_interleaved(QELlib_send_instance_t instance, const Interleaved* frame,
                      void (*convert)(const Interleaved*, audio_frame_v2*)) {
    if (!instance || !frame) return;
    // Negative counts have to go before the multiplication, since a cast to size_t would turn them
    // into huge sizes. Zero is let through and sent as an empty block.
    if (frame->channel_count < 0 || frame->channel_count > max_send_channels || frame->sample_count < 0 ||
        frame->sample_count > max_send_samples)
        return;
    const size_t floats = static_cast<size_t>(frame->channel_count) * static_cast<size_t>(frame->sample_count);
    // One float at least, so that an empty block still has a buffer and is sent as the empty block it is.
    std::unique_ptr<float[]> buffer(new (std::nothrow) float[floats ? floats : 1]);
    // The allocation reports failure as null instead of throwing, and the block is then not sent.
    if (!buffer) return;
    // The stride is in bytes and the planes lie back to back: 1600 samples make a stride of 6400,
    // and two channels fill 3200 floats. The rate, counts and timecode given here are placeholders
    // that the conversion overwrites from the source, while the buffer and stride are kept.
    audio_frame_v2 planar{48000, 2, 0, INT64_MAX, buffer.get(), frame->sample_count * 4, nullptr, 0};
    convert(frame, &planar);
    // The temporary buffer is released when this function returns, so it lives just long enough
    // for this call.
    qel::helpers::library_receive_calls().send_audio_v2(instance, &planar);
}

using qel::lib::export_guard_void;

}  // namespace

QELLIB_API void QELlib_util_audio_to_interleaved_16s(const audio_frame* src, audio_frame_interleaved_16s* dst) {
    export_guard_void([&] { planar_to_16s(src, dst); }, dst);
}

QELLIB_API void QELlib_util_audio_to_interleaved_16s_v2(const audio_frame_v2* src, audio_frame_interleaved_16s* dst) {
    export_guard_void([&] { planar_to_16s(src, dst); }, dst);
}

// This destination is not the v2 record, so copy_header leaves out the metadata and timestamp
// step.
QELLIB_API void QELlib_util_audio_from_interleaved_16s(const audio_frame_interleaved_16s* src, audio_frame* dst) {
    export_guard_void([&] { from_16s(src, dst); }, dst);
}

// The 16-bit send helper also passes this export as its converter, so its signature has to keep
// matching that function pointer.
QELLIB_API void QELlib_util_audio_from_interleaved_16s_v2(const audio_frame_interleaved_16s* src, audio_frame_v2* dst) {
    export_guard_void([&] { from_16s(src, dst); }, dst);
}

QELLIB_API void QELlib_util_audio_to_interleaved_32s_v2(const audio_frame_v2* src, audio_frame_interleaved_32s* dst) {
    export_guard_void([&] { planar_to_32s(src, dst); }, dst);
}

QELLIB_API void QELlib_util_audio_from_interleaved_32s_v2(const audio_frame_interleaved_32s* src, audio_frame_v2* dst) {
    export_guard_void([&] { from_32s(src, dst); }, dst);
}

QELLIB_API void QELlib_util_audio_to_interleaved_32f(const audio_frame* src, audio_frame_interleaved_32f* dst) {
    export_guard_void([&] { planar_to_32f(src, dst); }, dst);
}

QELLIB_API void QELlib_util_audio_to_interleaved_32f_v2(const audio_frame_v2* src, audio_frame_interleaved_32f* dst) {
    export_guard_void([&] { planar_to_32f(src, dst); }, dst);
}

QELLIB_API void QELlib_util_audio_from_interleaved_32f(const audio_frame_interleaved_32f* src, audio_frame* dst) {
    export_guard_void([&] { from_32f(src, dst); }, dst);
}

QELLIB_API void QELlib_util_audio_from_interleaved_32f_v2(const audio_frame_interleaved_32f* src, audio_frame_v2* dst) {
    export_guard_void([&] { from_32f(src, dst); }, dst);
}

QELLIB_API void QELlib_util_send_send_audio_interleaved_16s(QELlib_send_instance_t instance,
                                                            const audio_frame_interleaved_16s* frame) {
    // The exported converter fixes the interleaved type and brings its own guard. There is no
    // output record here to hand to the outer one.
    export_guard_void([&] { send_interleaved(instance, frame, QELlib_util_audio_from_interleaved_16s_v2); });
}

QELLIB_API void QELlib_util_send_send_audio_interleaved_32s(QELlib_send_instance_t instance,
                                                            const audio_frame_interleaved_32s* frame) {
    export_guard_void([&] { send_interleaved(instance, frame, QELlib_util_audio_from_interleaved_32s_v2); });
}

QELLIB_API void QELlib_util_send_send_audio_interleaved_32f(QELlib_send_instance_t instance,
                                                            const audio_frame_interleaved_32f* frame) {
    export_guard_void([&] { send_interleaved(instance, frame, QELlib_util_audio_from_interleaved_32f_v2); });
}
