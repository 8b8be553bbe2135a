// The order in which source names are listed.
#pragma once

// -1, 0 or 1. Case-insensitive for ASCII letters; runs of digits compare by
// value, leading zeros ignored, so "cam 2" sorts before "cam 10" and "a05"
// equals "a5". Null counts as the empty text.
int natural_compare_nocase(const char* a, const char* b);
