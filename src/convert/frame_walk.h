// How every fxlib frame driver walks its picture: one row-kernel call over the whole picture when
// it has one row or every plane is packed, otherwise one call per row. Sizes are size_t so that a
// whole picture's pixel count never overflows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// `row(r, n)` converts n pixels starting at row r (the caller turns r into pointers with its
// strides). Nothing happens for a width or height of 0 or less. Drivers of 4:2:2 layouts pass
// `packed` only for an even width: one run over an odd-width picture would pair the last pixel
// of a row with the first of the next.
template <class Row>
inline void walk_rows(bool packed, int width, int height, Row&& row) {
    if (width <= 0 || height <= 0) return;
    if (height == 1 || packed) {
        row(0, static_cast<size_t>(width) * static_cast<size_t>(height));
        return;
    }
    for (int r = 0; r < height; ++r) row(r, static_cast<size_t>(width));
}

// The start of row r of a plane.
template <class T>
inline T* row_at(T* base, int stride, int r) {
    return reinterpret_cast<T*>(
        reinterpret_cast<std::conditional_t<std::is_const_v<T>, const uint8_t*, uint8_t*>>(base) +
        static_cast<ptrdiff_t>(stride) * r);
}
