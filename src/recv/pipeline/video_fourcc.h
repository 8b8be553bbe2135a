// Which video FourCCs the receive engine treats alike: the families the pass-through levels name,
// and the long-GOP formats whose frames depend on earlier ones.
#pragma once

#include <cstdint>

#include "codecs/codec_interface.h"

namespace qel::reference::recv {

enum class video_family { none, zephrin, h264, hevc, h264_alpha, hevc_alpha };

// The low-quality stream's FourCCs are the high-quality ones with the first letter in lower case
// ("zpn2", "h264"); Zephrin also takes any type digit.
inline video_family video_family_of(uint32_t f) {
    using Processing::QEL::Codecs::make_fourcc;
    const uint32_t first_letter_free = f | 0x20u;  // lower-cases the first letter only
    if ((f & 0x00FFFFFFu) == (make_fourcc("ZPN0") & 0x00FFFFFFu) ||
        (f & 0x00FFFFFFu) == (make_fourcc("zpn0") & 0x00FFFFFFu))
        return video_family::zephrin;
    if (first_letter_free == make_fourcc("h264")) return video_family::h264;
    if (f == make_fourcc("HEVC") || f == make_fourcc("hevc")) return video_family::hevc;
    if (first_letter_free == make_fourcc("a264")) return video_family::h264_alpha;
    if (f == make_fourcc("AEVC") || f == make_fourcc("aevc")) return video_family::hevc_alpha;
    return video_family::none;
}

// Long-GOP formats of the high-quality stream, as the input queue tells them apart.
inline bool is_long_gop_high(uint32_t f) {
    using Processing::QEL::Codecs::make_fourcc;
    return f == make_fourcc("A264") || f == make_fourcc("H264") || f == make_fourcc("AEVC") || f == make_fourcc("HEVC");
}

// A delivered frame stands alone unless it is long-GOP data of either stream.
inline bool frame_is_independent(uint32_t f) {
    using Processing::QEL::Codecs::make_fourcc;
    return !is_long_gop_high(f) && f != make_fourcc("a264") && f != make_fourcc("h264") && f != make_fourcc("aevc") &&
           f != make_fourcc("hevc");
}

}  // namespace qel::reference::recv
