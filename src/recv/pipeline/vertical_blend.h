// The in-place vertical [1 2 1] / 4 low-pass that turns an interleaved picture into a progressive
// one: each byte becomes (above + 2 x own + below) >> 2 of the values before the pass, the first
// and last lines standing in for their missing neighbours. The result does not depend on the
// alignment of the start or the stride.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::reference::recv {

void vertical_blend_121(uint8_t* bytes, ptrdiff_t stride, size_t row_length, int lines);

// One byte at a time: the reference the vector form must equal.
void vertical_blend_121_scalar(uint8_t* bytes, ptrdiff_t stride, size_t row_length, int lines);

}  // namespace qel::reference::recv
