#include "lib/fnv.h"

namespace {
constexpr uint32_t prime_32 = 16777619u;
constexpr uint64_t prime_64 = 0x100000001b3ull;
}  // namespace

uint32_t fnv1a_32_buffer(const void* bytes, size_t count, uint32_t start) {
    auto p = static_cast<const unsigned char*>(bytes);
    uint32_t value = start;
    for (size_t i = 0; i < count; ++i) value = (value ^ p[i]) * prime_32;
    return value;
}

uint32_t fnv1a_32(const char* text, uint32_t start) {
    uint32_t value = start;
    if (!text) return value;
    for (auto p = reinterpret_cast<const unsigned char*>(text); *p; ++p) value = (value ^ *p) * prime_32;
    return value;
}

uint64_t fnv1a_64_buffer(const void* bytes, size_t count, uint64_t start) {
    auto p = static_cast<const unsigned char*>(bytes);
    uint64_t value = start;
    for (size_t i = 0; i < count; ++i) value = (value ^ p[i]) * prime_64;
    return value;
}

uint64_t fnv1a_64(const char* text, uint64_t start) {
    uint64_t value = start;
    if (!text) return value;
    for (auto p = reinterpret_cast<const unsigned char*>(text); *p; ++p) value = (value ^ *p) * prime_64;
    return value;
}
