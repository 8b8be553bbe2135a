#include "codecs/codec_factory.h"

#include "codecs/native_audio.h"
#include "codecs/opus_decoder_port.h"
#include "codecs/zephrin_compress_port.h"
#include "codecs/zephrin_decompress_port.h"

namespace Processing::QEL::Codecs {

namespace {

// Each codec class clears its `failed` flag as the last step of a constructor that accepted the
// stream; a refused object is dropped before the next class is tried.
template <class Codec, class Interface, class Desc>
std::shared_ptr<Interface> try_codec(const Desc* in, const uint8_t* data, int64_t size, uint64_t flags) {
    auto codec = std::make_shared<Codec>(in, data, size, flags);
    if (codec->failed) return nullptr;
    return codec;
}

}  // namespace

std::shared_ptr<codec_interface::audio> make_audio_codec(const audio_frame_desc* in, const uint8_t* data, int64_t size,
                                                         uint64_t flags) {
    using namespace details::audio_codec_impl;
    if (!in) return nullptr;
    if (auto c = try_codec<qel_audio, codec_interface::audio>(in, data, size, flags)) return c;
    if (auto c = try_codec<opus, codec_interface::audio>(in, data, size, flags)) return c;
    // The FFmpeg AAC decoder (code 255) comes third.
    if ((flags & ~codec_flag_ffmpeg) != 0) return make_audio_codec(in, data, size, flags & codec_flag_ffmpeg);
    return nullptr;
}

std::shared_ptr<codec_interface::video> make_video_codec(const video_frame_desc* in, const uint8_t* data, int64_t size,
                                                         uint64_t flags) {
    using namespace details::video_codec_impl;
    if (!in) return nullptr;
    // The order decides between classes that accept the same FourCC: a Zephrin stream reaches
    // the dedicated port before any general decoder. The FFmpeg decoder (only with
    // codec_flag_ffmpeg) and the H.264/HEVC-with-alpha codec follow once they exist.
    if (auto c = try_codec<zephrin::decompress_port, codec_interface::video>(in, data, size, flags)) return c;
    if (auto c = try_codec<zephrin::compress_port, codec_interface::video>(in, data, size, flags)) return c;
    if ((flags & ~codec_flag_ffmpeg) != 0) return make_video_codec(in, data, size, flags & codec_flag_ffmpeg);
    return nullptr;
}

}  // namespace Processing::QEL::Codecs
