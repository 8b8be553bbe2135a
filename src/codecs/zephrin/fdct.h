// Forward 8x8 transform with the quantiser fused into its last step, and the zig-zag step.
#pragma once

#include <cstdint>

namespace Processing::QEL::Codecs {

struct zephrin_encoder;

// block: 64 samples in raster order, in 11-bit units (8-bit value x 8). On return it holds the
// quantised levels, index 8v + u for vertical frequency v and horizontal frequency u.
// q15: the picture's quantiser factors (entry 0 is 32767 so the DC passes unscaled).
void zephrin_forward_dct_quantise(int16_t* block, const int16_t* q15);

// out[k] = the level at zig-zag position k; out[0] = DC - 1024. Returns a mask with bit 63 - k
// set for each nonzero level at positions 1..63.
uint64_t zephrin_zigzag_block(int16_t* out, const int16_t* in);

// Quantisers of unquantised transform blocks for the encoder's delta mode. The reference
// cursor advances by one block of 64 levels (raster order, DC - 1024 at index 0).
// The intra quantiser takes the cursor only to share the others' signature; it leaves it alone.
void zephrin_quantise_intra(const zephrin_encoder* encoder, int16_t* out, const int16_t* in, int16_t** reference);
void zephrin_quantise_keep_reference(const zephrin_encoder* encoder, int16_t* out, const int16_t* in,
                                     int16_t** reference);
void zephrin_quantise_delta(const zephrin_encoder* encoder, int16_t* out, const int16_t* in, int16_t** reference);

// The kernel behind zephrin_forward_dct_quantise, per instruction set. Each also returns the
// raster-order mask of nonzero AC levels (bit i for index i = 1..63; bit 0 always clear), which
// the block coder turns into zig-zag order without a pass over the block. The pair form
// transforms two blocks (masks[0] for a, masks[1] for b).
using zephrin_fdct_kernel = uint64_t (*)(int16_t* block, const int16_t* q15);
using zephrin_fdct_pair_kernel = void (*)(int16_t* block_a, int16_t* block_b, const int16_t* q15, uint64_t* masks);
// Four blocks at once, where the processor has vectors that wide, leaving each block's levels
// in zig-zag order (block[k] = the level at zig-zag position k, the DC unchanged at 0) and
// masks[i] with bit k set for each nonzero level of blocks[i] at zig-zag positions 1..63.
using zephrin_fdct_quad_kernel = void (*)(int16_t* const* blocks, const int16_t* q15, uint64_t* masks);

uint64_t zephrin_fdct_quantise_scalar(int16_t* block, const int16_t* q15);
void zephrin_fdct_quantise_pair_scalar(int16_t* block_a, int16_t* block_b, const int16_t* q15, uint64_t* masks);
#if defined(__x86_64__) || defined(__i386__)
uint64_t zephrin_fdct_quantise_ssse3(int16_t* block, const int16_t* q15);
void zephrin_fdct_quantise_pair_ssse3(int16_t* block_a, int16_t* block_b, const int16_t* q15, uint64_t* masks);
void zephrin_fdct_quantise_pair_avx2(int16_t* block_a, int16_t* block_b, const int16_t* q15, uint64_t* masks);
void zephrin_fdct_quantise_quad_avx512(int16_t* const* blocks, const int16_t* q15, uint64_t* masks);
#endif

// The best kernels for this processor, chosen once; the four-block kernel is null where the
// pair kernel is the widest.
zephrin_fdct_kernel zephrin_fdct_select();
zephrin_fdct_pair_kernel zephrin_fdct_pair_select();
zephrin_fdct_quad_kernel zephrin_fdct_quad_select();

// The kernels the processor can run, best last, for tests and benchmarks.
struct zephrin_fdct_variant {
    const char* name;
    zephrin_fdct_kernel kernel;
    zephrin_fdct_pair_kernel pair;
    zephrin_fdct_quad_kernel quad;  // null: pairs only
};
int zephrin_fdct_variants(zephrin_fdct_variant* out, int capacity);

}  // namespace Processing::QEL::Codecs
