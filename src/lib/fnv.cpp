/*
 * Hashes counted buffers and NUL-terminated text through two templates, which the exported
 * functions instantiate with the 32-bit or 64-bit prime.
 */
#include "lib/fnv.h"

namespace {

template <typename T>
T hash_buffer(const void* bytes, size_t count, T value, T prime) {
    auto p = static_cast<const unsigned char*>(bytes);
    // The XOR comes before the multiplication, as FNV-1a requires; the product wraps at T's width.
    for (size_t i = 0; i < count; ++i) value = (value ^ p[i]) * prime;
    return value;
}

template <typename T>
T hash_text(const char* text, T value, T prime) {
    // Null hashes like empty text: the start value comes back unchanged.
    if (!text) return value;
    for (auto p = reinterpret_cast<const unsigned char*>(text); *p; ++p) value = (value ^ *p) * prime;
    return value;
}

constexpr uint32_t prime_32 = 16777619u;
constexpr uint64_t prime_64 = 0x100000001b3ull;

}  // namespace

uint32_t fnv1a_32_buffer(const void* bytes, size_t count, uint32_t start) {
    return hash_buffer(bytes, count, start, prime_32);
}
uint32_t fnv1a_32(const char* text, uint32_t start) { return hash_text(text, start, prime_32); }
uint64_t fnv1a_64_buffer(const void* bytes, size_t count, uint64_t start) {
    return hash_buffer(bytes, count, start, prime_64);
}
uint64_t fnv1a_64(const char* text, uint64_t start) { return hash_text(text, start, prime_64); }
