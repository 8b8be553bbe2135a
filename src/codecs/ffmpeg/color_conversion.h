// Writes a picture that FFmpeg decoded into the caller's buffer in the layout the caller asked for:
// "UYVY", "UYVA", "BGRA", "BGRX", "RGBA", "RGBX" or "NV12".
//
// The caller picks the operation by the frame's pixel format (planar 4:2:0 including its
// full-range twin, planar 4:2:2, planar 4:2:2 with alpha, NV12). Each operation returns false,
// writing nothing, when it does not produce the wanted layout. The destination's second plane
// lies in the same buffer: NV12 chroma at dst + stride x height (same stride), the UYVA alpha
// plane at dst + stride x height with stride stride / 2.
//
// Arguments are trusted: the picture size is the frame's, and the frame's planes and the
// destination cover it. One thread at a time uses an object.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/ffmpeg/ffmpeg_loading.h"

namespace Processing::QEL::Codecs::details {

// What the caller wants written: the layout's FourCC and the picture size.
struct conversion_target {
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
};

class color_conversion {
  public:
    virtual ~color_conversion() = default;
    virtual bool convert_from_i420(const AVFrame& source, const conversion_target& wanted, uint8_t* dst,
                                   int stride) = 0;
    virtual bool convert_from_i422(const AVFrame& source, const conversion_target& wanted, uint8_t* dst,
                                   int stride) = 0;
    virtual bool convert_from_yuva422(const AVFrame& source, const conversion_target& wanted, uint8_t* dst,
                                      int stride) = 0;
    virtual bool convert_from_nv12(const AVFrame& source, const conversion_target& wanted, uint8_t* dst,
                                   int stride) = 0;
};

namespace color_conversion_impl {

// The library's own converters: one pass from the decoded planes into the caller's buffer (the UYVA
// alpha plane takes a second). Stateless.
class color_conversion_fxlib final : public color_conversion {
  public:
    bool convert_from_i420(const AVFrame& source, const conversion_target& wanted, uint8_t* dst, int stride) override;
    bool convert_from_i422(const AVFrame& source, const conversion_target& wanted, uint8_t* dst, int stride) override;
    bool convert_from_yuva422(const AVFrame& source, const conversion_target& wanted, uint8_t* dst,
                              int stride) override;
    bool convert_from_nv12(const AVFrame& source, const conversion_target& wanted, uint8_t* dst, int stride) override;
};

// FFmpeg's scaler, loaded at run time. Keeps one scaler context, made again only when the size or
// one of the two pixel formats changes. `failed` when FFmpeg is not available. Produces UYVY,
// UYVA, BGRA/BGRX and RGBA/RGBX (not NV12).
class color_conversion_swscale final : public color_conversion, private ffmpeg_dynamic_loading {
  public:
    color_conversion_swscale();
    ~color_conversion_swscale() override;
    color_conversion_swscale(const color_conversion_swscale&) = delete;
    color_conversion_swscale& operator=(const color_conversion_swscale&) = delete;

    bool failed() const { return failed_; }
    // How many scaler contexts this object has made (a context is reused while nothing changes).
    int contexts_made() const { return contexts_made_; }

    bool convert_from_i420(const AVFrame& source, const conversion_target& wanted, uint8_t* dst, int stride) override;
    bool convert_from_i422(const AVFrame& source, const conversion_target& wanted, uint8_t* dst, int stride) override;
    bool convert_from_yuva422(const AVFrame& source, const conversion_target& wanted, uint8_t* dst,
                              int stride) override;
    bool convert_from_nv12(const AVFrame& source, const conversion_target& wanted, uint8_t* dst, int stride) override;

  private:
    bool convert(const AVFrame& source, AVPixelFormat source_format, bool source_has_alpha,
                 const conversion_target& wanted, uint8_t* dst, int stride);

    SwsContext* scaler_ = nullptr;
    bool failed_ = true;
    int scaler_width_ = 0;
    int scaler_height_ = 0;
    int scaler_source_format_ = -1;
    int scaler_destination_format_ = -1;
    int contexts_made_ = 0;
};

}  // namespace color_conversion_impl

std::shared_ptr<color_conversion> make_color_conversion_fxlib();

}  // namespace Processing::QEL::Codecs::details
