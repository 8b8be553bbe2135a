#include "codecs/codec_factory.h"

#include "codecs/ffmpeg/aac_codec.h"
#include "codecs/ffmpeg/video_decoder.h"
#include "codecs/h264_hevc_alpha.h"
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
    if (auto c = try_codec<ffmpeg, codec_interface::audio>(in, data, size, flags)) return c;
    if ((flags & ~codec_flag_ffmpeg) != 0) return make_audio_codec(in, data, size, flags & codec_flag_ffmpeg);
    return nullptr;
}

std::shared_ptr<codec_interface::video> make_video_codec(const video_frame_desc* in, const uint8_t* data, int64_t size,
                                                         uint64_t flags) {
    using namespace details::video_codec_impl;
    if (!in) return nullptr;
    // The order decides between classes that accept the same FourCC: a Zephrin stream reaches
    // the dedicated port before any general decoder.
    if (auto c = try_codec<zephrin::decompress_port, codec_interface::video>(in, data, size, flags)) return c;
    if (auto c = try_codec<zephrin::compress_port, codec_interface::video>(in, data, size, flags)) return c;
    if (auto c = try_codec<ffmpeg, codec_interface::video>(in, data, size, flags)) return c;
    if (auto c = try_codec<codec_h264_hevc_alpha, codec_interface::video>(in, data, size, flags)) return c;
    if ((flags & ~codec_flag_ffmpeg) != 0) return make_video_codec(in, data, size, flags & codec_flag_ffmpeg);
    return nullptr;
}

}  // namespace Processing::QEL::Codecs
