// Decodes one coded Zephrin picture, as a receiver would, to UYVY rows of
// 2 x width bytes: for tests that check what a sender put on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/codec_factory.h"
#include "codecs/zephrin_decompress_port.h"

namespace qel::test {

// Nothing when the decoder refuses the picture.
inline std::optional<std::vector<std::uint8_t>> decode_zephrin_uyvy(std::vector<std::uint8_t> coded,
                                                                    std::uint32_t fourcc, int width, int height) {
    using Processing::QEL::Codecs::video_frame_desc;
    video_frame_desc in;
    in.fourcc = fourcc;
    in.width = width;
    in.height = height;
    in.data_size = static_cast<std::uint32_t>(coded.size());
    Processing::QEL::Codecs::details::video_codec_impl::zephrin::decompress_port port(
        &in, coded.data(), static_cast<std::int64_t>(coded.size()), 0);
    video_frame_desc announced, next;
    if (port.failed || !port.set_input(&announced, &in, coded.data(), static_cast<std::int64_t>(coded.size())))
        return std::nullopt;
    video_frame_desc wanted = announced;
    wanted.fourcc = Processing::QEL::Codecs::make_fourcc("UYVY");
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(2 * width) * height);
    if (!port.get_output(&next, &wanted, picture.data(), 2 * width)) return std::nullopt;
    return picture;
}

}  // namespace qel::test
