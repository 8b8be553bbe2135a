// The one place that looks at the processor: each encoder kernel is chosen here, once.
#include "codecs/zephrin/fdct.h"
#include "codecs/zephrin/macroblock_loader.h"

namespace Processing::QEL::Codecs {

namespace {

// Asks the running processor rather than the build flags, so one binary can carry kernels that
// some machines cannot execute.
bool has_ssse3() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool has_sse2() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("sse2");
#else
    return false;
#endif
}

}  // namespace

// Lists the usable kernels in rising order of preference, because the selectors take the last
// entry. The result counts all usable variants, even those that did not fit: with capacity 1 on an
// AVX2 machine it returns 3 but writes one entry.
int zephrin_fdct_variants(zephrin_fdct_variant* out, int capacity) {
    int n = 0;
    auto add = [&](const char* name, zephrin_fdct_kernel k, zephrin_fdct_pair_kernel pair) {
        if (n < capacity) out[n] = {name, k, pair};
        ++n;
    };
    // Added unconditionally, so the count is at least 1 and the selectors' index n - 1 is valid.
    add("scalar", zephrin_fdct_quantise_scalar, zephrin_fdct_quantise_pair_scalar);
#if defined(__x86_64__) || defined(__i386__)
    if (has_ssse3()) add("ssse3", zephrin_fdct_quantise_ssse3, zephrin_fdct_quantise_pair_ssse3);
    // Single blocks stay on the 128-bit kernel; pairs go through 256-bit vectors.
    if (has_ssse3() && has_avx2()) add("avx2", zephrin_fdct_quantise_ssse3, zephrin_fdct_quantise_pair_avx2);
#endif
    return n;
}

// Same contract as zephrin_fdct_variants: best entry last, and a count that may exceed capacity.
int zephrin_load_rows_variants(zephrin_load_rows_variant* out, int capacity) {
    int n = 0;
    auto add = [&](const char* name, zephrin_load_rows_kernel k, zephrin_load_alpha_kernel a) {
        if (n < capacity) out[n] = {name, k, a};
        ++n;
    };
    add("scalar", zephrin_load_macroblock_rows_scalar, zephrin_load_alpha_block_rows_scalar);
#if defined(__x86_64__) || defined(__i386__)
    if (has_sse2()) add("sse2", zephrin_load_macroblock_rows_sse2, zephrin_load_alpha_block_rows_sse2);
#endif
    return n;
}

zephrin_fdct_kernel zephrin_fdct_select() {
    static const zephrin_fdct_kernel kernel = [] {
        // Must hold every variant, since n may exceed the capacity passed; at most three are
        // listed today.
        zephrin_fdct_variant v[4];
        const int n = zephrin_fdct_variants(v, 4);
        return v[n - 1].kernel;
    }();
    return kernel;
}

zephrin_fdct_pair_kernel zephrin_fdct_pair_select() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const zephrin_fdct_pair_kernel kernel = [] {
        zephrin_fdct_variant v[4];
        const int n = zephrin_fdct_variants(v, 4);
        return v[n - 1].pair;
    }();
    return kernel;
}

zephrin_load_rows_kernel zephrin_load_rows_select() {
    static const zephrin_load_rows_kernel kernel = [] {
        zephrin_load_rows_variant v[4];
        const int n = zephrin_load_rows_variants(v, 4);
        return v[n - 1].kernel;
    }();
    return kernel;
}

zephrin_load_alpha_kernel zephrin_load_alpha_select() {
    static const zephrin_load_alpha_kernel kernel = [] {
        zephrin_load_rows_variant v[4];
        const int n = zephrin_load_rows_variants(v, 4);
        // Taking the same last entry as zephrin_load_rows_select keeps the picture and alpha
        // loaders from one variant.
        return v[n - 1].alpha;
    }();
    return kernel;
}

}  // namespace Processing::QEL::Codecs
