// V210 and P216 pictures converted into each other, line by line.
#include <cstdint>

#include "QELlib.h"
#include "convert/yuv_rearrange.h"
#include "lib/export_guard.h"

namespace {

// Leaves the data pointer and stride of dst alone: the caller must have set them for the output
// buffer.
void copy_description(const QELlib_video_frame_v2_t& src, QELlib_video_frame_v2_t& dst, uint32_t fourcc) {
    dst.width = src.width;
    dst.height = src.height;
    dst.fourcc = fourcc;
    dst.frame_rate_num = src.frame_rate_num;
    dst.frame_rate_den = src.frame_rate_den;
    dst.aspect_ratio = src.aspect_ratio;
    dst.frame_format = src.frame_format;
    dst.timecode = src.timecode;
    dst.metadata = src.metadata;
    dst.timestamp = src.timestamp;
}

template <class T>
T* line(T* base, int32_t stride, int64_t y) {
    // The stride counts bytes whatever T is, so the offset is added to the address as an integer.
    // The 64-bit y widens the product, and a negative stride steps backwards.
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(base) + static_cast<intptr_t>(stride * y));
}

void v210_to_p216(const QELlib_video_frame_v2_t* src, QELlib_video_frame_v2_t* dst) {
    if (!src || !dst) return;
    // Done before the buffer test, so a call without pixel data still fills in the description of
    // dst.
    copy_description(*src, *dst, QELlib_FourCC_P216);
    if (!dst->data || !src->data || src->height <= 0) return;
    const int64_t h = src->height;
    for (int64_t y = 0; y < h; ++y)
        convert_v210_to_p216_row(line(src->data, src->stride_or_size, y), line(dst->data, dst->stride_or_size, y),
                                 line(dst->data, dst->stride_or_size, h + y), src->width);
}

void p216_to_v210(const QELlib_video_frame_v2_t* src, QELlib_video_frame_v2_t* dst) {
    if (!src || !dst) return;
    copy_description(*src, *dst, QELlib_FourCC_V210);
    if (!dst->data || !src->data || src->height <= 0) return;
    const int64_t h = src->height;
    // Here src must hold 2 * h lines, and dst only h.
    for (int64_t y = 0; y < h; ++y)
        convert_p216_to_v210_row(line(src->data, src->stride_or_size, y), line(src->data, src->stride_or_size, h + y),
                                 line(dst->data, dst->stride_or_size, y), src->width);
}

}  // namespace

QELLIB_API void QELlib_util_V210_to_P216(const QELlib_video_frame_v2_t* src, QELlib_video_frame_v2_t* dst) {
    qel::lib::export_guard_void([&] { v210_to_p216(src, dst); }, dst);
}

QELLIB_API void QELlib_util_P216_to_V210(const QELlib_video_frame_v2_t* src, QELlib_video_frame_v2_t* dst) {
    qel::lib::export_guard_void([&] { p216_to_v210(src, dst); }, dst);
}
