// The library's native audio payload "fowt", its writer, and the decoder behind the audio codec
// interface that turns it (and interleaved 16-bit "sowt") into planar 32-bit float.
//
// "fowt" for C channels of N samples (C and N travel in the audio message's info header, never
// in the payload), all little-endian:
//   0      4C bytes   one f32 scale per channel, in channel order: the channel's largest absolute
//                     sample; 0 marks a silent channel, which has no samples below
//   4C     2NK bytes  N x K s16 samples of the K channels whose scale is not 0, interleaved: sample
//                     0 of each such channel in channel order, then sample 1 of each, ...
// Sample v of a channel with scale s stands for v x s / 32767, so each channel keeps the full
// 16-bit range of its own level and a silent channel costs four bytes. A writer reserves 4C + 2NC
// bytes and uses the first 4C + 2NK.
//
// The free functions are stateless and reentrant. A `qel_audio` object is used by one thread at a
// time; it borrows the input bytes from set_input until get_output and owns nothing.
#pragma once

#include <cstdint>

#include "codecs/codec_interface.h"

namespace Processing::QEL::Codecs {

inline constexpr uint32_t fourcc_fowt = make_fourcc("fowt");
// Interleaved s16, full scale 32767.
inline constexpr uint32_t fourcc_sowt = make_fourcc("sowt");

// Counts outside these bounds are refused on both sides, so every size below fits easily in 64
// bits (at most 4 x 1024 + 2 x 2^20 x 1024 bytes).
inline constexpr int32_t native_audio_max_channels = 1024;
inline constexpr int32_t native_audio_max_samples = 1 << 20;
bool native_audio_counts_usable(int32_t channels, int32_t samples);

// 4C + 2NC, the most a payload of these counts can need; 0 when the counts are not usable.
int64_t native_audio_capacity(int32_t channels, int32_t samples);

// Writes the payload for `channels` planes of `samples` floats, plane c starting c x `src_stride`
// bytes after `src`. Returns the bytes used (4C + 2NK), or 0 when the counts are not usable or
// the payload does not fit in `capacity` (dst then holds nothing meaningful).
int64_t write_native_audio(const float* src, int64_t src_stride, int32_t channels, int32_t samples, uint8_t* dst,
                           int64_t capacity);

// 4C + 2NK for the payload in `data`, read from its scales; 0 when the counts are not usable or
// `size` is shorter than that (so a payload that passes can be read without going past its end).
int64_t native_audio_payload_size(const uint8_t* data, int64_t size, int32_t channels, int32_t samples);

// Decodes a payload that native_audio_payload_size accepted into planes c x `dst_stride` bytes
// apart.
void read_native_audio(const uint8_t* data, int32_t channels, int32_t samples, float* dst, int64_t dst_stride);

// Decodes N x C interleaved s16 ("sowt"), 2NC bytes at any alignment, into planes.
void read_interleaved_s16(const uint8_t* data, int32_t channels, int32_t samples, float* dst, int64_t dst_stride);

namespace details::audio_codec_impl {

// Decodes "fowt" (and "sowt" handed to an existing object) into "FLTp". set_input checks the
// counts and the payload length and keeps the bytes; get_output decodes them straight into the
// caller's planes.
class qel_audio final : public codec_interface::audio {
  public:
    // Accepts exactly the FourCC "fowt".
    qel_audio(const audio_frame_desc* in, const uint8_t* data, int64_t size, uint64_t flags);

    bool set_input(audio_frame_desc* out, const audio_frame_desc* in, const uint8_t* data, int64_t size) override;
    bool get_output(audio_frame_desc* out, const audio_frame_desc* wanted, uint8_t* dst, int64_t stride) override;

    bool failed = true;

  private:
    void forget_pending();

    const uint8_t* pending_data = nullptr;
    int64_t pending_size = 0;
    audio_frame_desc pending;
};

}  // namespace details::audio_codec_impl

}  // namespace Processing::QEL::Codecs
