// Uncompressed pictures compressed into Zephrin pictures through the video codec interface.
//
// The stream's settings travel in the description's metadata as an element
//   <compress><FourCC>ZPN</FourCC><Q>auto</Q><version>1</version></compress>
// ("ZPN" or a missing Q choose automatically; version 1 codes progressive frames as two fields).
// A frame without the element keeps the settings in force. set_input converts the picture to
// UYVY (plus alpha), (re)creates the encoder when the stream's key changes (handing its three
// slice workers on) and encodes at once; get_output copies the coded bytes out. `size` of
// set_input is the input's line stride; `stride` of get_output the capacity of `dst`.
// One thread at a time.
#pragma once

#include <memory>
#include <vector>

#include "codecs/codec_interface.h"
#include "codecs/zephrin/encoder.h"

namespace Processing::QEL::Codecs {

// Bits per second the automatic quality aims at for a picture size and rate.
int32_t zephrin_target_bitrate(int32_t width, int32_t frame_height, int32_t fps, bool alpha);

}  // namespace Processing::QEL::Codecs

namespace Processing::QEL::Codecs::details::video_codec_impl::zephrin {

// Automatic FourCC choice, and automatic quality, in the settings.
inline constexpr uint32_t compress_fourcc_auto = 0xffffffffu;
inline constexpr int32_t compress_quality_auto = -1;

struct compress_settings {
    bool found = false;
    uint32_t fourcc = 0;  // 0 = none named
    int32_t quality = compress_quality_auto;
    bool version_given = false;
    int32_t version = 0;
};
// Reads the first top-level `compress` element of the metadata text; not found for null text,
// text that does not parse, or no such element.
compress_settings parse_compress_settings(const char* metadata);

class compress_port final : public codec_interface::video {
  public:
    compress_port(const video_frame_desc* in, const uint8_t* data, int64_t size, uint64_t flags);
    ~compress_port() override;
    compress_port(const compress_port&) = delete;
    compress_port& operator=(const compress_port&) = delete;

    bool set_input(video_frame_desc* out, const video_frame_desc* in, const uint8_t* data, int64_t size) override;
    bool get_output(video_frame_desc* out, const video_frame_desc* wanted, uint8_t* dst, int64_t stride) override;

    bool failed = true;

    // For tests: the encoder in use (null before the first frame).
    const zephrin_encoder* current_encoder() const { return encoder.get(); }

  private:
    bool recreate_encoder(const video_frame_desc& in, uint32_t chosen, int32_t frame_height, bool version_one);
    void destroy_encoder(job_worker* (&taken)[zephrin_slice_workers], int& count);
    bool alloc_conversion_buffers(bool with_alpha);
    bool convert_input(const video_frame_desc& in, const uint8_t* data, int stride, const uint8_t** picture,
                       int* picture_stride, const uint8_t** alpha);

    uint32_t settings_fourcc = 0;
    int32_t settings_quality = compress_quality_auto;
    int32_t version = 0;
    std::unique_ptr<zephrin_encoder> encoder;
    std::unique_ptr<uint8_t[]> scratch_picture;
    std::unique_ptr<uint8_t[]> scratch_alpha;
    int32_t coded_width = 0;
    int32_t coded_frame_height = 0;
    bool coded_interlaced = false;
    uint32_t coded_input_fourcc = 0;
    bool coded_version_one = false;
    std::vector<uint8_t> output;
    int64_t output_size = 0;
};

}  // namespace Processing::QEL::Codecs::details::video_codec_impl::zephrin
