// Rounded scaling of counts: a * b / c without overflowing the product.
#pragma once

#include <cstdint>

// a * b / c, with half the divisor added before the truncating division, so
// non-negative operands round to nearest with halves up. A negative product is
// handled by the same formula (-140 / 100 gives 0, -150 / 100 gives -1); the
// clocks and pacing rely on exactly this arithmetic. A divisor of 0 gives 0.
int64_t muldiv_round(int64_t a, int32_t b, int32_t c);

// Unsigned form: 0 when c is 0; the product is split for large a so it cannot
// overflow.
uint64_t muldiv_round(uint64_t a, uint32_t b, uint32_t c);
