#include "lib/cpu_features.h"

namespace qel::lib {

const cpu_feature_set& cpu_features() {
    static const cpu_feature_set features = [] {
        cpu_feature_set found;
#if defined(__x86_64__) || defined(__i386__)
        // __builtin_cpu_supports reads a model that only this call fills in
        // when the runtime's own constructor has not run yet.
        __builtin_cpu_init();
        found.sse2 = __builtin_cpu_supports("sse2");
        found.ssse3 = __builtin_cpu_supports("ssse3");
        found.avx2 = __builtin_cpu_supports("avx2");
        found.avx512bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
        return found;
    }();
    return features;
}

bool cpu_has(std::string_view feature) {
    const cpu_feature_set& cpu = cpu_features();
    if (feature == "sse2") return cpu.sse2;
    if (feature == "ssse3") return cpu.ssse3;
    if (feature == "avx2") return cpu.avx2;
    if (feature == "avx512bw") return cpu.avx512bw;
    return false;
}

}  // namespace qel::lib
