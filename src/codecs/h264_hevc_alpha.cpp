/*
 * Decodes a double-height picture through the inner decoder into a UYVY scratch buffer, then
 * splits it into colour and alpha. set_input doubles the height on the way in and describe_outer
 * halves it on the way out. Both set_input and get_output call describe_outer, since either may
 * announce a new picture. The aspect ratios queued by set_input are used up there, one for each
 * announced picture.
 */
#include "codecs/h264_hevc_alpha.h"

#include <cassert>
#include <climits>

#include "QELlib_structs.h"
#include "convert/alpha_kernels.h"
#include "convert/fxlib_frame.h"
#include "convert/yuv_rearrange.h"
#include "convert/yuv_to_rgb.h"

namespace Processing::QEL::Codecs::details::video_codec_impl {

namespace {

bool is_alpha_fourcc(uint32_t fourcc) { return fourcc == QELlib_FourCC_A264 || fourcc == QELlib_FourCC_AEVC; }

}  // namespace

codec_h264_hevc_alpha::codec_h264_hevc_alpha(const video_frame_desc* in, const uint8_t*, int64_t, uint64_t flags)
    : inner(flags) {
    if (in != nullptr && is_alpha_fourcc(in->fourcc)) failed = false;
}

// A zero FourCC means no picture was announced, so no aspect ratio is taken. Otherwise an inner
// 1920 x 2160 picture is described as 1920 x 1080 UYVA. With an empty queue the inner aspect ratio
// stays.
void codec_h264_hevc_alpha::describe_outer(video_frame_desc* out) {
    if (out->fourcc == 0) return;
    out->fourcc = QELlib_FourCC_UYVA;
    out->has_alpha = true;
    out->height /= 2;
    if (aspect_queue.empty()) return;
    out->aspect_ratio = aspect_queue.front();
    aspect_queue.pop_front();
}

bool codec_h264_hevc_alpha::set_input(video_frame_desc* out, const video_frame_desc* in, const uint8_t* data,
                                      int64_t size) {
    if (out == nullptr) return false;
    clear_desc(*out);
    if (failed || in == nullptr) return false;
    compressed_packet_header header;
    if (!read_compressed_packet_header(data, size, &header)) return false;
    // Any other inner code would reach this class again through the factory, one level deeper
    // and twice as tall each time.
    if (header.fourcc != QELlib_FourCC_H264 && header.fourcc != QELlib_FourCC_HEVC) return false;
    // The outer height is checked first, so that only an accepted height is doubled; the second
    // check applies the same limits to the coded picture.
    if (!dimensions_usable(in->width, in->height) || !dimensions_usable(in->width, 2 * in->height)) return false;

    video_frame_desc inner_desc = *in;
    inner_desc.fourcc = header.fourcc;
    inner_desc.height = 2 * in->height;
    if (!inner.set_input(out, &inner_desc, data, size)) return false;
    // A decoder that never hands a picture back must not grow the queue without end.
    if (aspect_queue.size() == max_pending_aspects) aspect_queue.pop_front();
    // Pushed before describe_outer, because the inner decoder may already have returned this
    // unit's picture, which then needs the entry.
    aspect_queue.push_back(in->aspect_ratio);
    describe_outer(out);
    return true;
}

bool codec_h264_hevc_alpha::get_output(video_frame_desc* out, const video_frame_desc* wanted, uint8_t* dst,
                                       int64_t stride) {
    if (out == nullptr) return false;
    clear_desc(*out);
    if (failed || wanted == nullptr || dst == nullptr) return false;
    const int w = wanted->width, h = wanted->height;
    if (!dimensions_usable(w, h)) return false;
    // The layout is checked before the inner picture is taken, so that a refusal loses nothing.
    const int64_t row = decoded_line_bytes(wanted->fourcc, w);
    if (row == 0 || stride < row || stride > INT_MAX) return false;

    // For 1920 x 1080, a line takes 3840 bytes, each half 4,147,200 and the scratch buffer
    // 8,294,400. The casts come first so that the products are computed in size_t.
    const size_t inner_stride = 2 * size_t(w);
    const size_t half = inner_stride * size_t(h);
    if (scratch.size() < 2 * half) scratch.resize(2 * half);
    video_frame_desc inner_wanted = *wanted;
    // The inner picture is requested as UYVY whatever the caller wants, so the split below has a
    // single source layout.
    inner_wanted.fourcc = QELlib_FourCC_UYVY;
    inner_wanted.height = 2 * h;
    if (!inner.get_output(out, &inner_wanted, scratch.data(), int64_t(inner_stride))) return false;
    describe_outer(out);

    const int s = static_cast<int>(stride), is = static_cast<int>(inner_stride);
    uint8_t* picture = scratch.data();
    uint8_t* alpha = scratch.data() + half;
    // Used only by UYVA and NV12, for which `dst` must extend past the first stride x h bytes.
    // UYVA needs another h lines of s / 2, as alpha takes one byte per pixel against two for UYVY.
    uint8_t* second_plane = dst + ptrdiff_t(s) * h;
    switch (wanted->fourcc) {
        case QELlib_FourCC_UYVA:
            copy_uyvy_plane(picture, is, dst, s, w, h);
            convert_uyvy_luma_to_alpha(alpha, is, second_plane, s / 2, w, h, false);
            break;
        case QELlib_FourCC_UYVY:
            copy_uyvy_plane(picture, is, dst, s, w, h);
            break;
        case QELlib_FourCC_NV12:
            convert_uyvy_to_nv12(picture, is, dst, s, second_plane, s, w, h);
            break;
        case QELlib_FourCC_BGRA:
        case QELlib_FourCC_BGRX:
            // The alpha half becomes an 8-bit plane in place, so no second buffer is needed.
            convert_uyvy_luma_to_alpha(alpha, is, alpha, w, w, h, false);
            // The alpha lines are now packed w bytes apart while the colour lines keep the inner
            // stride. In the packing, pixel x of line y moves from byte 2wy + 2x + 1 to byte wy +
            // x, always towards the start, so a forward pass reads each luma byte before
            // overwriting it.
            convert_uyva_to_bgra_bt709(picture, is, alpha, w, dst, s, w, h);
            break;
        case QELlib_FourCC_RGBA:
        case QELlib_FourCC_RGBX:
            convert_uyvy_luma_to_alpha(alpha, is, alpha, w, w, h, false);
            convert_uyva_to_rgba_bt709(picture, is, alpha, w, dst, s, w, h);
            break;
        default:
            assert(false && "decoded_line_bytes admits only the layouts above");
            // Still refuses the layout when assertions are compiled out, though the inner picture
            // has been taken by then.
            return false;
    }
    return true;
}

}  // namespace Processing::QEL::Codecs::details::video_codec_impl
