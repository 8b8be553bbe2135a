// FNV-1a hashes. The caller passes the start value, so a hash can continue
// over several pieces; start with the offset basis.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t fnv1a_32_offset_basis = 0x811c9dc5u;
inline constexpr uint64_t fnv1a_64_offset_basis = 0xcbf29ce484222325ull;

uint32_t fnv1a_32_buffer(const void* bytes, size_t count, uint32_t start);
uint32_t fnv1a_32(const char* text, uint32_t start);  // up to the NUL
uint64_t fnv1a_64_buffer(const void* bytes, size_t count, uint64_t start);
uint64_t fnv1a_64(const char* text, uint64_t start);  // up to the NUL
