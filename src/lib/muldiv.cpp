#include "lib/muldiv.h"

int64_t muldiv_round(int64_t a, int32_t b, int32_t c) {
    if (c == 0) return 0;
    const int64_t h = c / 2;
    // Intermediates are taken in 128 bits: a large negative count times b
    // would overflow 64 bits, and the results are the same wherever 64-bit
    // arithmetic does not overflow.
    if (a <= INT32_MAX) return static_cast<int64_t>((static_cast<__int128>(a) * b + h) / c);
    // Large counts such as nanosecond times: split a so the remainder's product
    // stays small.
    const int64_t q = a / c;
    const int64_t r = a - q * c;
    return static_cast<int64_t>(static_cast<__int128>(q) * b + (static_cast<__int128>(r) * b + h) / c);
}

uint64_t muldiv_round(uint64_t a, uint32_t b, uint32_t c) {
    if (c == 0) return 0;
    if (a < (uint64_t{1} << 32)) return (a * b + c / 2) / c;
    return (a / c) * b + (b * (a % c) + c / 2) / c;
}
