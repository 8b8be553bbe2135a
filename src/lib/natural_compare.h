// The order in which source names are listed.
#pragma once

// -1, 0 or 1. Case-insensitive for ASCII letters; a run of digits is one number,
// compared by value with leading zeros ignored, so "cam 2" sorts before "cam 10",
// "a1b" before "a12", and "a05" equals "a5". A run of digits sorts among the other
// bytes as a digit does. A strict weak order on every input, so it may sort. Null
// counts as the empty text.
int natural_compare_nocase(const char* a, const char* b);
