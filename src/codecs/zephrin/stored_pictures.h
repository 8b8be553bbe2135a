// The library's stored Zephrin pictures: the picture the receiver shows for a stream it cannot
// decode, and the two placeholder pictures the sender offers receivers that cannot take the
// video being sent.
//
// Each is a complete "ZPN2" progressive picture exactly as the encoder writes it and as
// `zephrin::decompress_port` takes it: the 4-byte picture header first (quality byte, then the
// 24-bit little-endian offset of the second field, 4 for a progressive picture), then the four
// slices and the 4 trailing zero bytes; no container or extra header around it. Hand it to the
// port with a progressive description (format type 0): the port rewrites the header of a lone
// second field in place, and these bytes are read-only.
//
// The bytes are coded by this library's own encoder while it is built, from fixed synthetic
// images (stored_picture_cards.h), and live in static storage for the whole process. Any
// thread may call get_stored_picture at any time.
#pragma once

#include <cstdint>
#include <span>

namespace Processing::QEL::Codecs {

enum class stored_picture { default_picture, placeholder_high, placeholder_low };

struct stored_picture_info {
    std::span<const uint8_t> bytes;
    int width;
    int height;
};

stored_picture_info get_stored_picture(stored_picture which);

}  // namespace Processing::QEL::Codecs
