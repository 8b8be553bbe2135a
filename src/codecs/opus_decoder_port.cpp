#include "codecs/opus_decoder_port.h"

#include <opus_multistream.h>

#include <algorithm>
#include <array>
#include <climits>
#include <numeric>

#include "convert/audio_samples.h"

namespace Processing::QEL::Codecs::details::audio_codec_impl {

namespace {

constexpr uint32_t fourcc_fltp = make_fourcc("FLTp");
// The longest Opus packet, 120 ms, in samples per channel at 48 kHz.
constexpr int max_packet_samples = 5760;

// A sample count libopus can conceal: a whole number of 2.5 ms steps, at most 120 ms.
bool concealable(int32_t samples, int32_t rate) {
    return samples > 0 && samples <= max_packet_samples && int64_t(samples) * 25 <= int64_t(rate) * 3 &&
           samples % (rate / 400) == 0;
}

}  // namespace

void opus::decoder_release::operator()(OpusMSDecoder* d) const { opus_multistream_decoder_destroy(d); }

opus::opus(const audio_frame_desc* in, const uint8_t*, int64_t, uint64_t) {
    failed = true;
    if (!in || in->fourcc != fourcc_opus) return;
    const int32_t n = in->channel_count;
    if (n <= 0 || n > opus_max_channels) return;
    std::array<unsigned char, opus_max_channels> mapping{};
    std::iota(mapping.begin(), mapping.begin() + n, 0);
    int error = OPUS_INTERNAL_ERROR;
    decoder.reset(opus_multistream_decoder_create(in->sample_rate, n, (n + 1) / 2, n / 2, mapping.data(), &error));
    if (!decoder || error != OPUS_OK) return;
    sample_rate = in->sample_rate;
    channel_count = n;
    samples.resize(size_t(n) * max_packet_samples);
    failed = false;
}

// Samples per channel now in the buffer, or 0 for a unit that yields nothing.
int opus::decode(const audio_frame_desc& in, const uint8_t* data, int64_t size) {
    const int d =
        opus_multistream_decode_float(decoder.get(), data, opus_int32(size), samples.data(), max_packet_samples, 0);
    if (d > 0) return d;
    if (d == 0 || !concealable(in.sample_count, sample_rate)) return 0;
    // A damaged packet: libopus conceals its span from what it has heard so far and keeps its
    // state in step for the next packet; should even that fail, the span is silent.
    const int span = in.sample_count;
    if (opus_multistream_decode_float(decoder.get(), nullptr, 0, samples.data(), span, 0) != span)
        std::fill_n(samples.begin(), size_t(span) * size_t(channel_count), 0.0f);
    return span;
}

bool opus::set_input(audio_frame_desc* out, const audio_frame_desc* in, const uint8_t* data, int64_t size) {
    if (!out) return false;
    clear_desc(*out);
    if (failed || !in || in->fourcc != fourcc_opus || in->sample_rate != sample_rate ||
        in->channel_count != channel_count || waiting != 0)
        return false;
    // libopus takes a 32-bit length, and a null packet would ask it for concealment.
    if (!data || size <= 0 || size > INT32_MAX) return false;
    const int d = decode(*in, data, size);
    if (d <= 0) return false;
    waiting = size_t(d) * size_t(channel_count);
    out->struct_size = 48;
    out->data_size = uint32_t(in->channel_count) * 4u * uint32_t(d);
    out->fourcc = fourcc_fltp;
    out->sample_count = d;
    out->channel_count = channel_count;
    out->sample_rate = sample_rate;
    out->timecode = in->timecode;
    out->timestamp = in->timestamp;
    out->metadata = in->metadata;
    return true;
}

bool opus::get_output(audio_frame_desc* out, const audio_frame_desc* wanted, uint8_t* dst, int64_t stride) {
    if (!out) return false;
    clear_desc(*out);
    if (!wanted || wanted->fourcc != fourcc_fltp || wanted->channel_count != channel_count ||
        wanted->sample_rate != sample_rate || int64_t(wanted->sample_count) * channel_count != int64_t(waiting))
        return false;
    if (waiting == 0) return true;
    // The sample kernels carry plane offsets as int.
    if (!dst || stride < INT_MIN || stride > INT_MAX) return false;
    convert_interleaved_float_to_planar_float(samples.data(), reinterpret_cast<float*>(dst), int(stride),
                                              wanted->sample_count, channel_count, 1.0f);
    waiting = 0;
    return true;
}

}  // namespace Processing::QEL::Codecs::details::audio_codec_impl
