// Zephrin pixel writers: one decoded macroblock from the slice state's block
// memory (8-bit sample layout of the inverse transform) into the caller's UYVY
// picture and alpha plane. Each writer moves its output pointer on by one
// macroblock.
#pragma once

#include "codecs/zephrin/decoder.h"

namespace Processing::QEL::Codecs {

void zephrin_write_422(zephrin_row_state* row);
void zephrin_write_420(zephrin_row_state* row);
// A last macroblock narrower than 16 pixels: exactly `width_left` pixels.
void zephrin_write_422_narrow(zephrin_row_state* row);
void zephrin_write_420_narrow(zephrin_row_state* row);
// A full-width macroblock whose colour blocks are all flat, from the slice's `flat_samples`.
void zephrin_write_422_flat(zephrin_row_state* row);
void zephrin_write_420_flat(zephrin_row_state* row);
void zephrin_write_alpha(zephrin_row_state* row);
void zephrin_write_alpha_narrow(zephrin_row_state* row);
void zephrin_write_opaque_alpha(zephrin_row_state* row);
void zephrin_write_opaque_alpha_narrow(zephrin_row_state* row);
void zephrin_discard_writer(zephrin_row_state* row);

// Puts the transform and the picture writers for the slice's type
// digit into the row state.
void zephrin_select_writers(zephrin_row_state* row, const zephrin_slice_state* slice);

}  // namespace Processing::QEL::Codecs
