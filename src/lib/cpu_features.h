// What the processor can run, for the places that choose between plain and
// vector kernels. The probe runs once, on first use from any thread, and
// initialises the compiler's CPU model itself, so a kernel may be chosen from
// a static initialiser that runs before the runtime has done so.
#pragma once

#include <string_view>

namespace qel::lib {

struct cpu_feature_set {
    bool sse2 = false;
    bool ssse3 = false;
    bool avx2 = false;
    bool avx512bw = false;  // with AVX-512F, which it implies
};

// All false on processors other than x86.
const cpu_feature_set& cpu_features();

// The feature of that name ("sse2", "ssse3", "avx2", "avx512bw"); false for any other name.
bool cpu_has(std::string_view feature);

}  // namespace qel::lib
