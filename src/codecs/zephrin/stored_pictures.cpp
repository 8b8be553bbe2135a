/*
 * Looks up the coded bytes of a stored picture and pairs them with its card's dimensions,
 * answering a value outside 0..2 with an empty span and zero sizes.
 */
#include "codecs/zephrin/stored_pictures.h"

#include "codecs/zephrin/stored_picture_cards.h"

namespace Processing::QEL::Codecs {

// Written while building (tools/make_stored_pictures.cpp), indexed by stored_picture.
extern const std::span<const uint8_t> zephrin_stored_picture_bytes[3];

stored_picture_info get_stored_picture(stored_picture which) {
    const int index = static_cast<int>(which);
    if (index < 0 || index > 2) return {{}, 0, 0};
    const stored_picture_size size = stored_picture_size_of(which);
    return {zephrin_stored_picture_bytes[index], size.width, size.height};
}

}  // namespace Processing::QEL::Codecs
