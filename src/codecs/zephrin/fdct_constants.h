// Constants of the forward transform, shared by its scalar and vector forms.
#pragma once

#include <cstdint>

namespace Processing::QEL::Codecs {

// clang-format off

// Column pass: tan(pi/16), tan(2pi/16) and tan(3pi/16) - 1 scaled by 2^15, and cos(pi/4).
inline constexpr int32_t fdct_tan1 = 6518;
inline constexpr int32_t fdct_tan2 = 13573;
inline constexpr int32_t fdct_tan3 = -10873;
inline constexpr int32_t fdct_cos4 = 23170;

// Row pass: even part (a, b, c) and odd part (p, q, r, t) per row; they fold the column pass's
// scale of each row into the cosine matrix.
struct fdct_row_constants {
    int32_t a, b, c, p, q, r, t;
};
inline constexpr fdct_row_constants fdct_rows[8] = {
    {16384, 21407, 8867, 22725, 19266, 12873, 4520},  {22725, 29692, 12299, 31521, 26722, 17855, 6270},
    {21407, 27969, 11585, 29692, 25172, 16819, 5906}, {19266, 25172, 10426, 26722, 22654, 15137, 5315},
    {16384, 21407, 8867, 22725, 19266, 12873, 4520},  {19266, 25172, 10426, 26722, 22654, 15137, 5315},
    {21407, 27969, 11585, 29692, 25172, 16819, 5906}, {22725, 29692, 12299, 31521, 26722, 17855, 6270},
};

// Rounding added before the final shift by 4, raster order: 8 except a few entries whose
// bias cancels the truncation of the two passes.
inline constexpr int16_t fdct_rounding[64] = {
     6,  8,  8,  8,  6,  8,  8,  8,
    10,  8,  8,  8,  8,  8,  8,  8,
     8,  8,  8,  8,  8,  8,  8,  8,
     8,  8,  8,  8,  8,  8,  8,  8,
     6,  8,  8,  8,  6,  8,  8,  8,
     8,  8,  8,  8,  8,  8,  8,  8,
     8,  8,  8,  8,  8,  8,  8,  8,
     8,  8,  8,  8,  8,  8,  8,  8,
};

// clang-format on

}  // namespace Processing::QEL::Codecs
