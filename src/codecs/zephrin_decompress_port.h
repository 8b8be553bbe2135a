// Zephrin pictures ("ZPN0", "ZPN2", "ZPN7"; "ZPN3" is announced but never decoded) through the
// video codec interface into UYVY, UYVA, P216, PA16 and the RGB layouts.
//
// set_input only records the picture (the caller keeps its bytes valid, and writable: a second
// field has its header rewritten in place, until get_output); get_output decodes straight into
// the caller's buffer for UYVY and UYVA and through scratch buffers for the other layouts. The
// decoder and the scratch live from frame to frame and are rebuilt only when the stream's
// geometry, the wanted layout or the header kind changes. One thread at a time.
#pragma once

#include <functional>
#include <memory>

#include "codecs/codec_interface.h"
#include "codecs/zephrin/decoder.h"

namespace Processing::QEL::Codecs::details::video_codec_impl::zephrin {

class decompress_port final : public codec_interface::video {
  public:
    decompress_port(const video_frame_desc* in, const uint8_t* data, int64_t size, uint64_t flags);
    ~decompress_port() override;
    decompress_port(const decompress_port&) = delete;
    decompress_port& operator=(const decompress_port&) = delete;

    bool set_input(video_frame_desc* out, const video_frame_desc* in, const uint8_t* data, int64_t size) override;
    bool get_output(video_frame_desc* out, const video_frame_desc* wanted, uint8_t* dst, int64_t stride) override;

    // Slices run on the decoder's four workers unless this is off (then on the calling thread,
    // with the same samples); for measuring one core.
    void set_slice_workers(bool on);

    bool failed = true;

  private:
    bool ensure_decoder(uint32_t wanted_fourcc, bool extended);
    void release_decoder();
    bool ensure_scratch();
    // With `done`: true when `done` converted every line as it was decoded (`converted`).
    bool decode(codec_frame_format format_type, uint8_t* picture, uint8_t* alpha, int stride,
                const zephrin_lines_done* done = nullptr, bool* converted = nullptr);
    bool decode_to_uyvy(const video_frame_desc& wanted, uint8_t* dst, int stride);
    bool decode_to_rgb(const video_frame_desc& wanted, uint8_t* dst, int stride);
    void convert_in_bands(int height, const std::function<void(int first_row, int rows)>& convert);
    bool decode_to_p216(const video_frame_desc& wanted, uint8_t* dst, int stride);

    bool stream_has_alpha = false;
    bool decoder_ready = false;
    bool slice_workers = true;
    zephrin_decoder decoder{};
    std::unique_ptr<uint8_t[]> scratch_picture;
    std::unique_ptr<uint8_t[]> scratch_alpha;
    uint32_t init_fourcc = 0;
    bool init_extended = false;
    uint8_t* input_data = nullptr;
    int64_t input_size = 0;
    video_frame_desc stream;
};

}  // namespace Processing::QEL::Codecs::details::video_codec_impl::zephrin
