/*
 * Turns a decoded FFmpeg picture into a packed or NV12 layout in the caller's buffer, in two
 * interchangeable ways. The first picks a dedicated converter by source format and wanted FourCC
 * and keeps nothing between calls. The second funnels its four entry points into one convert
 * method, which maps the FourCC to an FFmpeg pixel format and runs a cached scaler context. Both
 * treat UYVA as a UYVY picture followed by a separate alpha plane, copied when the source has
 * alpha and filled with 255 otherwise. A layout without a case in the switch returns false before
 * dst is touched.
 */
#include "codecs/ffmpeg/color_conversion.h"

#include "QELlib_structs.h"
#include "convert/fxlib_frame.h"
#include "convert/yuv_rearrange.h"
#include "convert/yuv_to_rgb.h"

namespace Processing::QEL::Codecs::details {

namespace {

// The second plane of the destination: NV12 chroma and the UYVA alpha plane start right after the
// picture rows.
uint8_t* second_plane(uint8_t* dst, int stride, int height) { return dst + static_cast<ptrdiff_t>(stride) * height; }

// UYVY takes two bytes per pixel and alpha takes one, so the alpha rows lie at half the picture's
// stride. For 1920x1080 with a stride of 3840, alpha starts at byte 4,147,200 and its rows are
// 1920 bytes apart.
void fill_opaque_alpha(uint8_t* dst, int stride, const conversion_target& wanted) {
    fill_plane_u8(second_plane(dst, stride, wanted.height), stride / 2, wanted.width, wanted.height, 255);
}

}  // namespace

namespace color_conversion_impl {

// RGBA and RGBX share a converter, as do BGRA and BGRX, so the fourth byte is written the same way
// whichever of the pair was asked for.
bool color_conversion_fxlib::convert_from_i420(const AVFrame& s, const conversion_target& wanted, uint8_t* dst,
                                               int stride) {
    const int w = wanted.width, h = wanted.height;
    switch (wanted.fourcc) {
        case QELlib_FourCC_NV12:
            // The chroma plane begins where the luma rows end and keeps the same stride, since
            // interleaved U and V at half width fill as many bytes as a luma row. With a stride of
            // 1920 and 1080 rows, chroma starts at byte 2,073,600.
            convert_i420_to_nv12(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], dst,
                                 stride, second_plane(dst, stride, h), stride, w, h);
            return true;
        case QELlib_FourCC_RGBA:
        case QELlib_FourCC_RGBX:
            convert_i420_to_rgba_bt709(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2],
                                       dst, stride, w, h);
            return true;
        case QELlib_FourCC_BGRA:
        case QELlib_FourCC_BGRX:
            convert_i420_to_bgra_bt709(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2],
                                       dst, stride, w, h);
            return true;
        case QELlib_FourCC_UYVA:
        case QELlib_FourCC_UYVY:
            convert_i420_to_uyvy(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], dst,
                                 stride, w, h);
            // The picture converter writes only the UYVY part, so UYVA needs this second pass;
            // without it the alpha plane would keep whatever the buffer held before.
            if (wanted.fourcc == QELlib_FourCC_UYVA) fill_opaque_alpha(dst, stride, wanted);
            return true;
        default:
            return false;
    }
}

// There is no NV12 case here: a 4:2:2 source asked for NV12 gets false, and the caller has to
// handle that.
bool color_conversion_fxlib::convert_from_i422(const AVFrame& s, const conversion_target& wanted, uint8_t* dst,
                                               int stride) {
    const int w = wanted.width, h = wanted.height;
    switch (wanted.fourcc) {
        case QELlib_FourCC_RGBA:
        case QELlib_FourCC_RGBX:
            convert_i422_to_rgba_bt709(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2],
                                       dst, stride, w, h);
            return true;
        case QELlib_FourCC_BGRA:
        case QELlib_FourCC_BGRX:
            convert_i422_to_bgra_bt709(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2],
                                       dst, stride, w, h);
            return true;
        case QELlib_FourCC_UYVA:
        case QELlib_FourCC_UYVY:
            convert_i422_to_uyvy(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], dst,
                                 stride, w, h);
            if (wanted.fourcc == QELlib_FourCC_UYVA) fill_opaque_alpha(dst, stride, wanted);
            return true;
        default:
            return false;
    }
}

// The source's alpha plane goes to the converter for RGBX and BGRX too, not only for RGBA and
// BGRA. Plain UYVY has no room for alpha, so there it is dropped.
bool color_conversion_fxlib::convert_from_yuva422(const AVFrame& s, const conversion_target& wanted, uint8_t* dst,
                                                  int stride) {
    const int w = wanted.width, h = wanted.height;
    switch (wanted.fourcc) {
        case QELlib_FourCC_RGBA:
        case QELlib_FourCC_RGBX:
            convert_yuva422_to_rgba_bt709(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2],
                                          s.data[3], s.linesize[3], dst, stride, w, h);
            return true;
        case QELlib_FourCC_BGRA:
        case QELlib_FourCC_BGRX:
            convert_yuva422_to_bgra_bt709(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2],
                                          s.data[3], s.linesize[3], dst, stride, w, h);
            return true;
        case QELlib_FourCC_UYVA:
        case QELlib_FourCC_UYVY:
            convert_i422_to_uyvy(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], dst,
                                 stride, w, h);
            // Alpha is stored at full resolution, unlike the chroma beside it, so it is copied at
            // w by h with no resampling. The other sources have no such plane and get a constant
            // fill instead.
            if (wanted.fourcc == QELlib_FourCC_UYVA)
                copy_plane(s.data[3], s.linesize[3], second_plane(dst, stride, h), stride / 2, w, h);
            return true;
        default:
            return false;
    }
}

bool color_conversion_fxlib::convert_from_nv12(const AVFrame& s, const conversion_target& wanted, uint8_t* dst,
                                               int stride) {
    const int w = wanted.width, h = wanted.height;
    switch (wanted.fourcc) {
        case QELlib_FourCC_NV12:
            // Source and target share the layout, so this is a plane copy; it is still needed
            // because the decoded frame's strides may differ from the caller's.
            copy_nv12(s.data[0], s.linesize[0], s.data[1], s.linesize[1], dst, stride, second_plane(dst, stride, h),
                      stride, w, h);
            return true;
        case QELlib_FourCC_RGBA:
        case QELlib_FourCC_RGBX:
            convert_nv12_to_rgba_bt709(s.data[0], s.linesize[0], s.data[1], s.linesize[1], dst, stride, w, h);
            return true;
        case QELlib_FourCC_BGRA:
        case QELlib_FourCC_BGRX:
            convert_nv12_to_bgra_bt709(s.data[0], s.linesize[0], s.data[1], s.linesize[1], dst, stride, w, h);
            return true;
        case QELlib_FourCC_UYVA:
        case QELlib_FourCC_UYVY:
            convert_nv12_to_uyvy(s.data[0], s.linesize[0], s.data[1], s.linesize[1], dst, stride, w, h);
            if (wanted.fourcc == QELlib_FourCC_UYVA) fill_opaque_alpha(dst, stride, wanted);
            return true;
        default:
            return false;
    }
}

// The base class constructor has already run the loading by now, so available() gives the final
// answer for this object.
color_conversion_swscale::color_conversion_swscale() { failed_ = !available(); }

color_conversion_swscale::~color_conversion_swscale() {
    if (scaler_ != nullptr) ffmpeg().sws_freeContext(scaler_);
}

// Common path of the four public conversions. source_format has to describe the planes in s, and
// source_has_alpha may be true only when s.data[3] is a full-size alpha plane, because the UYVA
// branch reads it directly. NV12 falls to the default case and is refused.
bool color_conversion_swscale::convert(const AVFrame& s, AVPixelFormat source_format, bool source_has_alpha,
                                       const conversion_target& wanted, uint8_t* dst, int stride) {
    if (failed_) return false;
    AVPixelFormat destination_format;
    switch (wanted.fourcc) {
        case QELlib_FourCC_RGBA:
        case QELlib_FourCC_RGBX:
            destination_format = AV_PIX_FMT_RGBA;
            break;
        case QELlib_FourCC_BGRA:
        case QELlib_FourCC_BGRX:
            destination_format = AV_PIX_FMT_BGRA;
            break;
        case QELlib_FourCC_UYVY:
        case QELlib_FourCC_UYVA:
            destination_format = AV_PIX_FMT_UYVY422;
            break;
        default:
            return false;
    }
    // Taken from the FourCC because UYVY and UYVA map to the same destination format and can't be
    // told apart by it later on.
    const bool uyva = wanted.fourcc == QELlib_FourCC_UYVA;
    // The scaler writes the UYVY picture; the alpha plane is copied on its own below.
    if (uyva && source_format == AV_PIX_FMT_YUVA422P) source_format = AV_PIX_FMT_YUV422P;

    // Formats start at -1, which no real pixel format uses, so the first call makes a context. The
    // key is the FFmpeg format and not the FourCC: going from UYVY with a 4:2:2 source to UYVA
    // with a 4:2:2 alpha source of the same size reuses the context, since both become YUV422P to
    // UYVY422.
    if (wanted.width != scaler_width_ || wanted.height != scaler_height_ || source_format != scaler_source_format_ ||
        destination_format != scaler_destination_format_) {
        if (scaler_ != nullptr) ffmpeg().sws_freeContext(scaler_);
        // The key is stored before the outcome is known, so a combination FFmpeg turns down is
        // remembered and not tried again on each frame.
        scaler_width_ = wanted.width;
        scaler_height_ = wanted.height;
        scaler_source_format_ = source_format;
        scaler_destination_format_ = destination_format;
        // Source and destination sizes are equal, so the picture is never resized; the scaler only
        // changes the pixel format.
        scaler_ = ffmpeg().sws_getContext(wanted.width, wanted.height, source_format, wanted.width, wanted.height,
                                          destination_format, SWS_POINT, nullptr, nullptr, nullptr);
        if (scaler_ != nullptr) ++contexts_made_;
    }
    // The same four values that made no context give none again.
    if (scaler_ == nullptr) return false;

    // The destination formats used here are packed into one plane, but sws_scale takes arrays of
    // planes, so the rest are null with a zero stride.
    uint8_t* const destination[4] = {dst, nullptr, nullptr, nullptr};
    const int destination_stride[4] = {stride, 0, 0, 0};
    ffmpeg().sws_scale(scaler_, s.data, s.linesize, 0, wanted.height, destination, destination_stride);

    if (!uyva) return true;
    uint8_t* alpha = second_plane(dst, stride, wanted.height);
    // Only convert_from_yuva422 passes true here; the other sources are written as fully opaque.
    if (source_has_alpha)
        copy_plane(s.data[3], s.linesize[3], alpha, stride / 2, wanted.width, wanted.height);
    else
        fill_plane_u8(alpha, stride / 2, wanted.width, wanted.height, 255);
    return true;
}

bool color_conversion_swscale::convert_from_i420(const AVFrame& source, const conversion_target& wanted, uint8_t* dst,
                                                 int stride) {
    return convert(source, AV_PIX_FMT_YUV420P, false, wanted, dst, stride);
}

bool color_conversion_swscale::convert_from_i422(const AVFrame& source, const conversion_target& wanted, uint8_t* dst,
                                                 int stride) {
    return convert(source, AV_PIX_FMT_YUV422P, false, wanted, dst, stride);
}

// Keeps the alpha format for RGBA and BGRA targets; convert swaps it for the plain 4:2:2 one when
// UYVA is wanted.
bool color_conversion_swscale::convert_from_yuva422(const AVFrame& source, const conversion_target& wanted,
                                                    uint8_t* dst, int stride) {
    return convert(source, AV_PIX_FMT_YUVA422P, true, wanted, dst, stride);
}

bool color_conversion_swscale::convert_from_nv12(const AVFrame& source, const conversion_target& wanted, uint8_t* dst,
                                                 int stride) {
    return convert(source, AV_PIX_FMT_NV12, false, wanted, dst, stride);
}

}  // namespace color_conversion_impl

// Gives the caller an object of its own on each call, and has no fallback to the scaler when a
// layout is refused.
std::shared_ptr<color_conversion> make_color_conversion_fxlib() {
    return std::make_shared<color_conversion_impl::color_conversion_fxlib>();
}

}  // namespace Processing::QEL::Codecs::details
