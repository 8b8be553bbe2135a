// The one place in the codec that looks at the processor: each kernel of the encoder and the
// decoder is chosen here, once, from the same lists the tests and benchmarks walk.
#include <utility>

#include "codecs/zephrin/fdct.h"
#include "codecs/zephrin/idct.h"
#include "codecs/zephrin/macroblock_loader.h"
#include "lib/cpu_features.h"

namespace Processing::QEL::Codecs {

namespace {

// Fills `out` with the variants the processor runs, in the order given (best last).
template <class Variant, size_t N>
int usable(const std::pair<const char*, Variant> (&candidates)[N], Variant* out, int capacity) {
    // Counts each variant the processor can run, stored or not, so the result may exceed
    // `capacity`: with room for 2 and 4 usable, two are written and 4 is returned.
    int n = 0;
    for (const auto& [feature, variant] : candidates) {
        // A null feature marks the scalar entry, which needs no check, so each list yields at
        // least one variant.
        if (feature != nullptr && !qel::lib::cpu_has(feature)) continue;
        if (n < capacity) out[n] = variant;
        ++n;
    }
    return n;
}

template <class Variant, class List>
Variant best(List list) {
    // Eight slots must cover the longest list (four entries now): `n` also counts variants that
    // did not fit, so a longer list could send the index below past the array.
    Variant v[8];
    const int n = list(v, 8);
    // Relies on the lists running from slowest to fastest: with scalar, sse2 and avx2 usable, n is
    // 3 and v[2] is the avx2 entry.
    return v[n - 1];
}

}  // namespace

// The last member is the four-block kernel, null in all rows but avx512bw. A new row goes in by
// speed, since the selectors take the last usable one.
int zephrin_fdct_variants(zephrin_fdct_variant* out, int capacity) {
    static const std::pair<const char*, zephrin_fdct_variant> candidates[] = {
        {nullptr, {"scalar", zephrin_fdct_quantise_scalar, zephrin_fdct_quantise_pair_scalar, nullptr}},
#if defined(__x86_64__) || defined(__i386__)
        {"ssse3", {"ssse3", zephrin_fdct_quantise_ssse3, zephrin_fdct_quantise_pair_ssse3, nullptr}},
        // Single blocks stay on the 128-bit kernel (AVX2 processors have SSSE3); pairs go
        // through 256-bit vectors, and four blocks through 512-bit ones.
        {"avx2", {"avx2", zephrin_fdct_quantise_ssse3, zephrin_fdct_quantise_pair_avx2, nullptr}},
        {"avx512bw",
         {"avx512bw", zephrin_fdct_quantise_ssse3, zephrin_fdct_quantise_pair_avx2, zephrin_fdct_quantise_quad_avx512}},
#endif
    };
    return usable(candidates, out, capacity);
}

// Each row pairs a macroblock loader with its alpha loader, so both selectors settle on the same
// instruction set.
int zephrin_load_rows_variants(zephrin_load_rows_variant* out, int capacity) {
    static const std::pair<const char*, zephrin_load_rows_variant> candidates[] = {
        {nullptr, {"scalar", zephrin_load_macroblock_rows_scalar, zephrin_load_alpha_block_rows_scalar}},
#if defined(__x86_64__) || defined(__i386__)
        {"sse2", {"sse2", zephrin_load_macroblock_rows_sse2, zephrin_load_alpha_block_rows_sse2}},
        {"avx2", {"avx2", zephrin_load_macroblock_rows_avx2, zephrin_load_alpha_block_rows_avx2}},
#endif
    };
    return usable(candidates, out, capacity);
}

int zephrin_idct_variants(zephrin_idct_variant* out, int capacity) {
    using namespace zephrin_idct_impl;
    static const std::pair<const char*, zephrin_idct_variant> candidates[] = {
        {nullptr, {"scalar", idct8x8_scalar, idct_batch_scalar}},
#if defined(__x86_64__) || defined(__i386__)
        {"sse2", {"sse2", idct8x8_sse2, idct_batch_sse2}},
        {"avx2", {"avx2", idct8x8_avx2, idct_batch_avx2}},
#endif
    };
    return usable(candidates, out, capacity);
}

zephrin_fdct_kernel zephrin_fdct_select() {
    // The list is walked on the first call only; the language makes concurrent first callers wait
    // for that one initialisation.
    static const zephrin_fdct_kernel kernel = best<zephrin_fdct_variant>(zephrin_fdct_variants).kernel;
    return kernel;
}

zephrin_fdct_pair_kernel zephrin_fdct_pair_select() {
    static const zephrin_fdct_pair_kernel kernel = best<zephrin_fdct_variant>(zephrin_fdct_variants).pair;
    return kernel;
}

// Null below avx512bw, and the encoder then transforms all blocks in pairs. A non-null kernel
// leaves its levels in zig-zag order, which the block coder must be told.
zephrin_fdct_quad_kernel zephrin_fdct_quad_select() {
    static const zephrin_fdct_quad_kernel kernel = best<zephrin_fdct_variant>(zephrin_fdct_variants).quad;
    return kernel;
}

zephrin_load_rows_kernel zephrin_load_rows_select() {
    // Looked up again for each full-width macroblock, so the stored pointer keeps the processor
    // checks out of that loop.
    static const zephrin_load_rows_kernel kernel = best<zephrin_load_rows_variant>(zephrin_load_rows_variants).kernel;
    return kernel;
}

zephrin_load_alpha_kernel zephrin_load_alpha_select() {
    static const zephrin_load_alpha_kernel kernel = best<zephrin_load_rows_variant>(zephrin_load_rows_variants).alpha;
    return kernel;
}

zephrin_idct_batch_kernel zephrin_idct_select() {
    static const zephrin_idct_batch_kernel kernel = best<zephrin_idct_variant>(zephrin_idct_variants).batch;
    return kernel;
}

}  // namespace Processing::QEL::Codecs
