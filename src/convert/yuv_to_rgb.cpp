/*
 * Converts YCbCr pictures to 32-bit, 24-bit and planar RGB, and rearranges planar ones into UYVY
 * or AYUV. The exported functions are thin: they fix the matrix and byte order, then call a shared
 * driver in the unnamed namespace. Drivers for UYVY and 4:2:2 input go through walk_rows, which
 * can treat a gapless picture as one long run, while 4:2:0 input goes through walk_420, which
 * hands one chroma row to two luma rows. The 32-bit and UYVY outputs are produced by kernels
 * fetched from fxlib_kernels(); the 24-bit, planar RGB, AYUV and gray outputs use plain loops
 * here. Work is counted in pixel pairs, because two neighbours share their chroma.
 */
#include "convert/yuv_to_rgb.h"

#include <array>
#include <cstdlib>

#include "convert/convert_kernels.h"
#include "convert/frame_walk.h"

namespace {

const yuv_to_rgb_rows& rows_for(int matrix) { return matrix == 601 ? rows6_bt601 : rows6_bt709; }

// Must run before the narrowing, since a bare cast would wrap: 276 has to become 255, not 20, and
// -1 has to become 0, not 255.
uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Serves both UYVY and UYVA. A null alpha selects the opaque filler and leaves alpha_stride
// unused; otherwise alpha holds one byte per pixel, so its stride equals width when packed.
void uyvy_to_rgb32(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                   int dst_stride, int width, int height, const yuv_to_rgb_rows& rows, rgb32_order order) {
    const auto& k = fxlib_kernels();
    // Even width is part of the test because pairs are counted over the whole run. With width 3
    // and two rows, 6 pixels would make 3 pairs, and the middle one would straddle the row end.
    const bool packed =
        width % 2 == 0 && src_stride == 2 * width && dst_stride == 4 * width && (!alpha || alpha_stride == width);
    // In the packed case n covers the whole picture, so 1920 x 1080 becomes one kernel call of
    // 1,036,800 pairs. Otherwise n is one row, and n / 2 drops an odd last pixel.
    walk_rows(packed, width, height, [&](int r, size_t n) {
        k.uyvy_to_rgb32(row_at(src, src_stride, r), alpha ? row_at(alpha, alpha_stride, r) : nullptr,
                        row_at(dst, dst_stride, r), n / 2, rows, order);
    });
}

// The 8-bit rows of "RGB ": U and V enter as stored; the offsets absorb the 16 and the 128.
struct rows8 {
    // Coefficients scaled by 256, named by output channel and then by input, with the constant
    // last. gu and gv are stored positive and subtracted in the formula, so a new table must keep
    // that sign convention.
    int by, bu, bc, gy, gu, gv, gc, ry, rv, rc;
};
// Mid gray Y = U = V = 128 gives 33685, 33656 and 33631 for B, G and R, and each becomes 131 after
// >> 8. The 6-bit rows give 129 for the same pixel, so the two sets of tables are not
// interchangeable where exact bytes matter.
constexpr rows8 rows8_bt601{298, 517, -70635, 298, 99, 207, 34680, 298, 409, -56865};
constexpr rows8 rows8_bt709{299, 541, -73695, 298, 54, 136, 19635, 298, 459, -63240};

// Plain loop without a kernel; it takes its own table type because the 6-bit rows have no constant
// terms for the offsets.
void uyvy_to_rgb24(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                   const rows8& m) {
    // Both strides must be gapless before rows can be merged: 2 bytes per pixel in, 3 out.
    walk_rows(width % 2 == 0 && src_stride == 2 * width && dst_stride == 3 * width, width, height,
              [&](int r, size_t n) {
                  const uint8_t* s = row_at(src, src_stride, r);
                  uint8_t* d = row_at(dst, dst_stride, r);
                  // A pair is 4 source bytes (U, Y0, V, Y1) and 6 destination bytes. Both pointers
                  // advance by whole pairs, so in a merged run they pass from one row to the next
                  // without adjustment.
                  for (size_t k = 0; k < n / 2; ++k, s += 4, d += 6) {
                      const int u = s[0], v = s[2];
                      for (int i = 0; i < 2; ++i) {
                          // Luma sits at the odd offsets 1 and 3, between the chroma bytes.
                          const int y = s[1 + 2 * i];
                          // The sum can be negative, as with -70635 for BT.601 when Y and U are 0.
                          // The shift then gives -276 and the clamp turns it into 0.
                          d[3 * i] = clamp8((m.by * y + m.bu * u + m.bc) >> 8);
                          d[3 * i + 1] = clamp8((m.gy * y - m.gu * u - m.gv * v + m.gc) >> 8);
                          d[3 * i + 2] = clamp8((m.ry * y + m.rv * v + m.rc) >> 8);
                      }
                  }
              });
}

// Same 6-bit arithmetic as the 32-bit outputs, but written to three separate planes. Plain int is
// used, so the intermediate sums need no saturation.
void uyvy_to_planar_rgb(const uint8_t* src, int src_stride, uint8_t* r_plane, uint8_t* g_plane, uint8_t* b_plane,
                        int plane_stride, int width, int height, const yuv_to_rgb_rows& m) {
    // One plane_stride describes all three outputs, so a single comparison shows whether they are
    // gapless together.
    walk_rows(width % 2 == 0 && src_stride == 2 * width && plane_stride == width, width, height,
              [&](int row, size_t n) {
                  const uint8_t* s = row_at(src, src_stride, row);
                  uint8_t* rp = row_at(r_plane, plane_stride, row);
                  uint8_t* gp = row_at(g_plane, plane_stride, row);
                  uint8_t* bp = row_at(b_plane, plane_stride, row);
                  // Rounds n down to whole pairs: n = 5 converts pixels 0 to 3 and leaves byte 4
                  // of each plane untouched.
                  for (size_t i = 0; i < n / 2 * 2; ++i) {
                      // i / 2 picks the pair that pixel i belongs to. For i = 5 that is pair 2, so
                      // U is s[8], V is s[10] and the luma below is s[11].
                      const int u = s[4 * (i / 2)] - 128, v = s[4 * (i / 2) + 2] - 128;
                      // Luma scaled by 64 with its black offset removed. With neutral chroma, Y =
                      // 16 gives -8, which shifts to -1 and clamps to 0; Y = 235 gives 16198,
                      // which becomes 253.
                      const int yp = 74 * s[2 * i + 1] - 1192;
                      bp[i] = clamp8((yp + m.bu * u) >> 6);
                      gp[i] = clamp8((yp - m.gu * u - m.gv * v) >> 6);
                      rp[i] = clamp8((yp + m.rv * v) >> 6);
                  }
              });
}

// A chroma row of neutral samples for a 4:2:0 picture of one row, used in chunks.
constexpr size_t neutral_pairs = 512;
// Holds two bytes per pair so that it serves both chroma layouts. Separate planes read the first
// 512 bytes, while interleaved chroma reads all 1024, the last Cr being byte 2 * 511 + 1.
constexpr std::array<uint8_t, 2 * neutral_pairs> neutral_chroma = [] {
    std::array<uint8_t, 2 * neutral_pairs> a{};
    for (auto& b : a) b = 128;
    return a;
}();

// Walks a 4:2:0 picture two luma rows per chroma row. `emit(y, u, v, dst, pairs)` converts one
// luma row with the given chroma row; `out_pair_bytes` is what one pair takes in `dst`.
// An odd last row reuses the chroma row above it, and a single row gets neutral chroma: the
// walk reads and writes only rows of the picture.
template <class Emit>
void walk_420(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v, int v_stride,
              int chroma_step, uint8_t* dst, int dst_stride, int width, int height, size_t out_pair_bytes,
              Emit&& emit) {
    // Has to come before the conversion to size_t, where a negative width would turn into a huge
    // pair count.
    if (width <= 0 || height <= 0) return;
    const size_t pairs = static_cast<size_t>(width) / 2;
    // Full pairs of rows only: height 5 handles rows 0 to 3 here with chroma rows 0 and 1, leaving
    // row 4 for the code below.
    for (int r = 0; r < height / 2; ++r) {
        const uint8_t* ur = row_at(u, u_stride, r);
        const uint8_t* vr = row_at(v, v_stride, r);
        emit(row_at(y, y_stride, 2 * r), ur, vr, row_at(dst, dst_stride, 2 * r), pairs);
        emit(row_at(y, y_stride, 2 * r + 1), ur, vr, row_at(dst, dst_stride, 2 * r + 1), pairs);
    }
    if (height % 2 == 0) return;
    const uint8_t* yl = row_at(y, y_stride, height - 1);
    uint8_t* dl = row_at(dst, dst_stride, height - 1);
    if (height > 1) {
        // For height 5 this is chroma row 1, the last one that exists, since the chroma planes
        // have height / 2 rows.
        emit(yl, row_at(u, u_stride, height / 2 - 1), row_at(v, v_stride, height / 2 - 1), dl, pairs);
        return;
    }
    const uint8_t* n = neutral_chroma.data();
    // The neutral row is shorter than a wide picture, so it is reused from its start for each
    // chunk. A width of 1920 gives 960 pairs, done as 512 and then 448.
    for (size_t done = 0; done < pairs; done += neutral_pairs) {
        const size_t count = pairs - done < neutral_pairs ? pairs - done : neutral_pairs;
        // Luma advances 2 bytes per pair and dst by out_pair_bytes, so with 8 bytes per pair the
        // second chunk starts at luma 1024 and output 4096. In the interleaved case v must be u +
        // 1, because the vector kernel loads both chroma components through u alone.
        emit(yl + 2 * done, n, chroma_step == 2 ? n + 1 : n, dl + out_pair_bytes * done, count);
    }
}

// Treats the interleaved plane as two chroma planes with step 2, Cr starting one byte after Cb.
// Both share uv_stride, so the two row pointers stay adjacent on every row, as the kernel
// requires.
void nv12_to_rgb32(const uint8_t* y, int y_stride, const uint8_t* uv, int uv_stride, uint8_t* dst, int dst_stride,
                   int width, int height, const yuv_to_rgb_rows& rows, rgb32_order order) {
    const auto& k = fxlib_kernels();
    walk_420(y, y_stride, uv, uv_stride, uv + 1, uv_stride, 2, dst, dst_stride, width, height, 8,
             [&](const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, uint8_t* d, size_t pairs) {
                 k.planar_to_rgb32(yr, ur, vr, 2, nullptr, d, pairs, rows, order);
             });
}

// Separate chroma planes with step 1 and independent strides. The 8 is the output size of one
// pair, two pixels of 4 bytes, and must match what the kernel writes.
void i420_to_rgb32(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v, int v_stride,
                   uint8_t* dst, int dst_stride, int width, int height, const yuv_to_rgb_rows& rows,
                   rgb32_order order) {
    const auto& k = fxlib_kernels();
    walk_420(y, y_stride, u, u_stride, v, v_stride, 1, dst, dst_stride, width, height, 8,
             [&](const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, uint8_t* d, size_t pairs) {
                 k.planar_to_rgb32(yr, ur, vr, 1, nullptr, d, pairs, rows, order);
             });
}

// Copies samples without any colour arithmetic, in the byte order Y, Cb, Cr, 255. For k = 3 and i
// = 1 it takes y[7] and writes at dst + 28. The step of 1 or 2 lets I420 and NV12 share it.
void planar_to_ayuv_row(const uint8_t* y, const uint8_t* u, const uint8_t* v, int step, uint8_t* dst, size_t pairs) {
    for (size_t k = 0; k < pairs; ++k) {
        const uint8_t cb = u[k * static_cast<size_t>(step)], cr = v[k * static_cast<size_t>(step)];
        for (size_t i = 0; i < 2; ++i) {
            uint8_t* d = dst + 8 * k + 4 * i;
            d[0] = y[2 * k + i];
            d[1] = cb;
            d[2] = cr;
            d[3] = 255;
        }
    }
}

// I422 and YUVA422: one call over a packed picture of even width, else row by row (an odd width
// would pair pixels across row ends).
void i422_to_rgb32(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v, int v_stride,
                   const uint8_t* alpha, int alpha_stride, uint8_t* dst, int dst_stride, int width, int height,
                   const yuv_to_rgb_rows& rows, rgb32_order order) {
    const auto& k = fxlib_kernels();
    // Five strides have to be gapless at once, with alpha counted only when present. One padded
    // plane is enough to force the row-by-row path.
    const bool packed = width % 2 == 0 && y_stride == width && u_stride == width / 2 && v_stride == width / 2 &&
                        dst_stride == 4 * width && (!alpha || alpha_stride == width);
    walk_rows(packed, width, height, [&](int r, size_t n) {
        k.planar_to_rgb32(row_at(y, y_stride, r), row_at(u, u_stride, r), row_at(v, v_stride, r), 1,
                          alpha ? row_at(alpha, alpha_stride, r) : nullptr, row_at(dst, dst_stride, r), n / 2, rows,
                          order);
    });
}

}  // namespace

// The BT.601 and BT.709 drivers of one conversion and the dispatcher that picks between them.
#define FXLIB_MATRIX_MEMBERS(name, PARAMS, impl, PASS, order)                  \
    void name##_bt601(PARAMS) { impl(PASS, rows6_bt601, rgb32_order::order); } \
    void name##_bt709(PARAMS) { impl(PASS, rows6_bt709, rgb32_order::order); } \
    void name(PARAMS, int matrix) { impl(PASS, rows_for(matrix), rgb32_order::order); }

// ---- UYVY and UYVA to 32-bit RGB ----

#define FXLIB_UYVY_PARAMS const uint8_t *src, int src_stride, uint8_t *dst, int dst_stride, int width, int height
// Supplies a null alpha plane with stride 0, so UYVY can use the same driver as UYVA. The names
// must match those in the PARAMS macro, since they refer to the parameters it declares.
#define FXLIB_UYVY_PASS src, src_stride, nullptr, 0, dst, dst_stride, width, height
#define FXLIB_UYVA_PARAMS                                                                                     \
    const uint8_t *src, int src_stride, const uint8_t *alpha, int alpha_stride, uint8_t *dst, int dst_stride, \
        int width, int height
#define FXLIB_UYVA_PASS src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height

// Each use defines three functions: _bt601, _bt709 and the one taking a matrix. The PARAMS and
// PASS macros are handed over by name and expand only after the arguments have been split, so
// their inner commas do no harm.
FXLIB_MATRIX_MEMBERS(convert_uyvy_to_bgra, FXLIB_UYVY_PARAMS, uyvy_to_rgb32, FXLIB_UYVY_PASS, bgra)
FXLIB_MATRIX_MEMBERS(convert_uyvy_to_rgba, FXLIB_UYVY_PARAMS, uyvy_to_rgb32, FXLIB_UYVY_PASS, rgba)
FXLIB_MATRIX_MEMBERS(convert_uyva_to_bgra, FXLIB_UYVA_PARAMS, uyvy_to_rgb32, FXLIB_UYVA_PASS, bgra)
FXLIB_MATRIX_MEMBERS(convert_uyva_to_rgba, FXLIB_UYVA_PARAMS, uyvy_to_rgb32, FXLIB_UYVA_PASS, rgba)

// The X layouts get the bytes of their A twins: filler 255.
void convert_uyvy_to_bgrx_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height) {
    convert_uyvy_to_bgra_bt601(src, src_stride, dst, dst_stride, width, height);
}
void convert_uyvy_to_bgrx_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height) {
    convert_uyvy_to_bgra_bt709(src, src_stride, dst, dst_stride, width, height);
}
void convert_uyvy_to_bgrx(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                          int matrix) {
    // Forwarding to the A dispatcher leaves the matrix choice to a single place.
    convert_uyvy_to_bgra(src, src_stride, dst, dst_stride, width, height, matrix);
}
void convert_uyvy_to_rgbx_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height) {
    convert_uyvy_to_rgba_bt601(src, src_stride, dst, dst_stride, width, height);
}
void convert_uyvy_to_rgbx_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height) {
    convert_uyvy_to_rgba_bt709(src, src_stride, dst, dst_stride, width, height);
}
void convert_uyvy_to_rgbx(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                          int matrix) {
    convert_uyvy_to_rgba(src, src_stride, dst, dst_stride, width, height, matrix);
}
// ---- "RGB ", planar RGB and the plane utilities ----

void convert_uyvy_to_rgb_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                               int height) {
    uyvy_to_rgb24(src, src_stride, dst, dst_stride, width, height, rows8_bt601);
}
void convert_uyvy_to_rgb_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                               int height) {
    uyvy_to_rgb24(src, src_stride, dst, dst_stride, width, height, rows8_bt709);
}
void convert_uyvy_to_rgb(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                         int matrix) {
    // Repeats the rule of rows_for, which returns the 6-bit type and cannot be used here; a change
    // to the matrix choice has to be made in both places.
    uyvy_to_rgb24(src, src_stride, dst, dst_stride, width, height, matrix == 601 ? rows8_bt601 : rows8_bt709);
}
void convert_uyvy_to_planar_rgb_bt601(const uint8_t* src, int src_stride, uint8_t* r_plane, uint8_t* g_plane,
                                      uint8_t* b_plane, int plane_stride, int width, int height) {
    uyvy_to_planar_rgb(src, src_stride, r_plane, g_plane, b_plane, plane_stride, width, height, rows6_bt601);
}
void convert_uyvy_to_planar_rgb_bt709(const uint8_t* src, int src_stride, uint8_t* r_plane, uint8_t* g_plane,
                                      uint8_t* b_plane, int plane_stride, int width, int height) {
    uyvy_to_planar_rgb(src, src_stride, r_plane, g_plane, b_plane, plane_stride, width, height, rows6_bt709);
}
void convert_uyvy_to_planar_rgb(const uint8_t* src, int src_stride, uint8_t* r_plane, uint8_t* g_plane,
                                uint8_t* b_plane, int plane_stride, int width, int height, int matrix) {
    uyvy_to_planar_rgb(src, src_stride, r_plane, g_plane, b_plane, plane_stride, width, height, rows_for(matrix));
}

// Pixels are independent here, so an odd width may be merged into one run and its last pixel is
// converted too. The output is four times as long as the input and is written front to back, so it
// must not overlap source bytes still to be read.
void convert_gray8_to_bgra(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    walk_rows(src_stride == width && dst_stride == 4 * width, width, height, [&](int r, size_t n) {
        const uint8_t* s = row_at(src, src_stride, r);
        uint8_t* d = row_at(dst, dst_stride, r);
        for (size_t i = 0; i < n; ++i) {
            d[4 * i] = d[4 * i + 1] = d[4 * i + 2] = s[i];
            d[4 * i + 3] = 255;
        }
    });
}

int64_t sum_abs_diff_plane(const uint8_t* first, int first_stride, const uint8_t* second, int second_stride,
                           unsigned width, unsigned height) {
    if (width == 0 || height == 0) return 0;
    // The bytes are promoted to int before the subtraction, so 3 - 250 gives -247 and counts as
    // 247. The sum is 64 bits wide because a 32-bit one could overflow once more than 16,843,009
    // bytes differ by 255.
    auto run = [](const uint8_t* a, const uint8_t* b, size_t n) {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum += static_cast<unsigned>(std::abs(a[i] - b[i]));
        return sum;
    };
    // A single row needs no stride check, since no second row is ever located. Widening both sides
    // to int64_t keeps the comparison signed; compared as unsigned, a negative stride could match
    // a very large width.
    if (height == 1 || (first_stride == static_cast<int64_t>(width) && second_stride == static_cast<int64_t>(width)))
        return static_cast<int64_t>(run(first, second, static_cast<size_t>(width) * height));
    uint64_t sum = 0;
    // Strides are widened before the multiplication, so the row offset is not computed in 32 bits
    // where ptrdiff_t is wider.
    for (unsigned r = 0; r < height; ++r)
        sum += run(first + static_cast<ptrdiff_t>(first_stride) * r, second + static_cast<ptrdiff_t>(second_stride) * r,
                   width);
    return static_cast<int64_t>(sum);
}

// ---- NV12 and I420 ----

#define FXLIB_NV12_PARAMS                                                                                      \
    const uint8_t *y, int y_stride, const uint8_t *uv, int uv_stride, uint8_t *dst, int dst_stride, int width, \
        int height
#define FXLIB_NV12_PASS y, y_stride, uv, uv_stride, dst, dst_stride, width, height

FXLIB_MATRIX_MEMBERS(convert_nv12_to_bgra, FXLIB_NV12_PARAMS, nv12_to_rgb32, FXLIB_NV12_PASS, bgra)
FXLIB_MATRIX_MEMBERS(convert_nv12_to_rgba, FXLIB_NV12_PARAMS, nv12_to_rgb32, FXLIB_NV12_PASS, rgba)
void convert_nv12_to_uyvy(FXLIB_NV12_PARAMS) {
    const auto& k = fxlib_kernels();
    // Two UYVY pixels take 4 bytes, hence the 4 where the RGB drivers pass 8. Each chroma row is
    // written out for two luma rows, which turns 4:2:0 into 4:2:2 by repetition.
    walk_420(y, y_stride, uv, uv_stride, uv + 1, uv_stride, 2, dst, dst_stride, width, height, 4,
             [&](const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, uint8_t* d, size_t pairs) {
                 k.planar_to_uyvy(yr, ur, vr, 2, d, pairs);
             });
}
void convert_nv12_to_ayuv(FXLIB_NV12_PARAMS) {
    // AYUV stores 4 bytes per pixel, so a pair takes 8 as in the 32-bit RGB outputs.
    walk_420(y, y_stride, uv, uv_stride, uv + 1, uv_stride, 2, dst, dst_stride, width, height, 8,
             [&](const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, uint8_t* d, size_t pairs) {
                 planar_to_ayuv_row(yr, ur, vr, 2, d, pairs);
             });
}

#define FXLIB_PLANAR_PARAMS                                                                                       \
    const uint8_t *y, int y_stride, const uint8_t *u, int u_stride, const uint8_t *v, int v_stride, uint8_t *dst, \
        int dst_stride, int width, int height
#define FXLIB_PLANAR_PASS y, y_stride, u, u_stride, v, v_stride, dst, dst_stride, width, height

FXLIB_MATRIX_MEMBERS(convert_i420_to_bgra, FXLIB_PLANAR_PARAMS, i420_to_rgb32, FXLIB_PLANAR_PASS, bgra)
FXLIB_MATRIX_MEMBERS(convert_i420_to_rgba, FXLIB_PLANAR_PARAMS, i420_to_rgb32, FXLIB_PLANAR_PASS, rgba)
void convert_i420_to_uyvy(FXLIB_PLANAR_PARAMS) {
    const auto& k = fxlib_kernels();
    // Differs from the NV12 version only in chroma step 1 and separate strides; the step given to
    // walk_420 and the one given to the kernel have to agree.
    walk_420(y, y_stride, u, u_stride, v, v_stride, 1, dst, dst_stride, width, height, 4,
             [&](const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, uint8_t* d, size_t pairs) {
                 k.planar_to_uyvy(yr, ur, vr, 1, d, pairs);
             });
}
void convert_i420_to_ayuv(FXLIB_PLANAR_PARAMS) {
    walk_420(y, y_stride, u, u_stride, v, v_stride, 1, dst, dst_stride, width, height, 8,
             [&](const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, uint8_t* d, size_t pairs) {
                 planar_to_ayuv_row(yr, ur, vr, 1, d, pairs);
             });
}

// ---- I422 and YUVA422 ----

#define FXLIB_I422_PASS y, y_stride, u, u_stride, v, v_stride, nullptr, 0, dst, dst_stride, width, height
// Takes the same parameters as I420, but its PASS macro inserts a null alpha, so i422_to_rgb32
// fills byte 3 with 255.
FXLIB_MATRIX_MEMBERS(convert_i422_to_bgra, FXLIB_PLANAR_PARAMS, i422_to_rgb32, FXLIB_I422_PASS, bgra)
FXLIB_MATRIX_MEMBERS(convert_i422_to_rgba, FXLIB_PLANAR_PARAMS, i422_to_rgb32, FXLIB_I422_PASS, rgba)

void convert_i422_to_uyvy(FXLIB_PLANAR_PARAMS) {
    const auto& k = fxlib_kernels();
    // Same test as in i422_to_rgb32, except that UYVY output takes 2 bytes per pixel. Chroma has a
    // row for each luma row here, so walk_rows suffices and walk_420 is not needed.
    const bool packed = width % 2 == 0 && y_stride == width && u_stride == width / 2 && v_stride == width / 2 &&
                        dst_stride == 2 * width;
    walk_rows(packed, width, height, [&](int r, size_t n) {
        k.planar_to_uyvy(row_at(y, y_stride, r), row_at(u, u_stride, r), row_at(v, v_stride, r), 1,
                         row_at(dst, dst_stride, r), n / 2);
    });
}

#define FXLIB_YUVA_PARAMS                                                                           \
    const uint8_t *y, int y_stride, const uint8_t *u, int u_stride, const uint8_t *v, int v_stride, \
        const uint8_t *alpha, int alpha_stride, uint8_t *dst, int dst_stride, int width, int height
#define FXLIB_YUVA_PASS y, y_stride, u, u_stride, v, v_stride, alpha, alpha_stride, dst, dst_stride, width, height

// Shares the driver with I422; a real alpha plane replaces the filler, and its stride joins the
// packed test.
FXLIB_MATRIX_MEMBERS(convert_yuva422_to_bgra, FXLIB_YUVA_PARAMS, i422_to_rgb32, FXLIB_YUVA_PASS, bgra)
FXLIB_MATRIX_MEMBERS(convert_yuva422_to_rgba, FXLIB_YUVA_PARAMS, i422_to_rgb32, FXLIB_YUVA_PASS, rgba)
