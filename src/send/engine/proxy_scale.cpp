/*
 * Scales one row of a UYVY picture by filtering luma between two source lines and taking chroma
 * unfiltered from the upper one. The list of row kernels is built from what the processor
 * supports, and the selector takes its last entry, so a new kernel must be added in order of
 * preference.
 */
#include "send/engine/proxy_scale.h"

#include "lib/cpu_features.h"

namespace qel::reference::send {

void proxy_scale_row_plain(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t fy, std::int64_t sx,
                           std::int32_t first_pair, std::int32_t pairs, std::uint8_t* out) {
    // Luma of pixel k sits at byte 2k + 1.
    const std::uint8_t* luma0 = row0 + 1;
    const std::uint8_t* luma1 = row1 + 1;
    std::int64_t x = first_pair * 2 * sx;
    out += 4 * std::int64_t{first_pair};
    for (std::int32_t p = first_pair; p < pairs; ++p, x += 2 * sx, out += 4) {
        // Rounded down to an even pixel, where a chroma pair starts: position 3.5 gives pixel 2,
        // so bytes 4 and 6.
        const std::int64_t pair = (x >> 16) & ~std::int64_t{1};
        out[0] = row0[2 * pair];
        out[2] = row0[2 * pair + 2];
        for (int half = 0; half < 2; ++half) {
            const std::int64_t position = x + half * sx;
            const std::int64_t k = position >> 16;
            const auto fx = static_cast<std::int32_t>((position >> 8) & 255);
            // Pixel k + 1 is read even when its weight is 0, so the row needs a readable sample
            // there. Both weight pairs sum to 256, hence the shift by 16: lumas 100 above and 200
            // below with fy 64 give 8192000 >> 16 = 125.
            const std::int32_t top = luma0[2 * (k + 1)] * fx + luma0[2 * k] * (256 - fx);
            const std::int32_t bottom = luma1[2 * (k + 1)] * fx + luma1[2 * k] * (256 - fx);
            out[1 + 2 * half] = static_cast<std::uint8_t>((bottom * fy + top * (256 - fy)) >> 16);
        }
    }
}

int proxy_scale_variants(proxy_scale_variant* out, int capacity) {
    proxy_scale_variant found[2];
    int n = 0;
    found[n++] = {"plain", proxy_scale_row_plain};
#if defined(__x86_64__) || defined(__i386__)
    if (qel::lib::cpu_has("avx2")) found[n++] = {"avx2", proxy_scale_row_avx2};
#endif
    // Copies no more than `capacity` entries but returns the full count, which can be larger.
    for (int i = 0; i < n && i < capacity; ++i) out[i] = found[i];
    return n;
}

proxy_scale_row_kernel proxy_scale_row_select() {
    static const proxy_scale_row_kernel chosen = [] {
        proxy_scale_variant v[2];
        const int n = proxy_scale_variants(v, 2);
        return v[n - 1].row;
    }();
    return chosen;
}

}  // namespace qel::reference::send
