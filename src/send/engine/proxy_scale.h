// One output row of the proxy's UYVY scale (scale_uyvy_bilinear in sender.h), per instruction
// set: the plain kernel is the definition, the vector ones match it to the bit and read no byte
// it does not read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::reference::send {

// Output pairs [first_pair, pairs) of one row from source lines row0 and row1 (the same line
// when the source has one), fy the vertical weight, sx the 16.16 step; `out` is the row's start.
using proxy_scale_row_kernel = void (*)(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t fy,
                                        std::int64_t sx, std::int32_t first_pair, std::int32_t pairs,
                                        std::uint8_t* out);

void proxy_scale_row_plain(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t fy, std::int64_t sx,
                           std::int32_t first_pair, std::int32_t pairs, std::uint8_t* out);
#if defined(__x86_64__) || defined(__i386__)
void proxy_scale_row_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t fy, std::int64_t sx,
                          std::int32_t first_pair, std::int32_t pairs, std::uint8_t* out);
#endif

struct proxy_scale_variant {
    const char* name;
    proxy_scale_row_kernel row;
};
// The kernels this processor runs, best last (for tests and benchmarks); the scaler's choice.
int proxy_scale_variants(proxy_scale_variant* out, int capacity);
proxy_scale_row_kernel proxy_scale_row_select();

}  // namespace qel::reference::send
