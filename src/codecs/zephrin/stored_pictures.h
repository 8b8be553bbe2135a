// Pictures the library ships: the default picture a receiver shows for a stream no codec accepts,
// and the two placeholders. Made once per process, then read-only; safe from any thread.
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
