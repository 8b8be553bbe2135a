// The one place in fxlib that looks at the processor: the kernel set is chosen here, once.
#include "convert/convert_kernels.h"
#include "convert/convert_rows.h"
#include "lib/cpu_features.h"

namespace {

constexpr fxlib_kernel_set plain_set = plain_kernel_set("plain");

}  // namespace

int fxlib_kernel_variants(const fxlib_kernel_set** out, int capacity) {
    const fxlib_kernel_set* found[3];
    int n = 0;
    found[n++] = &plain_set;
#if defined(__x86_64__) || defined(__i386__)
    const qel::lib::cpu_feature_set& cpu = qel::lib::cpu_features();
    if (cpu.ssse3) found[n++] = &fxlib_kernels_ssse3;
    if (cpu.avx2) found[n++] = &fxlib_kernels_avx2;
#endif
    for (int i = 0; i < n && i < capacity; ++i) out[i] = found[i];
    return n;
}

const fxlib_kernel_set& fxlib_kernels() {
    static const fxlib_kernel_set* const chosen = [] {
        const fxlib_kernel_set* v[3];
        const int n = fxlib_kernel_variants(v, 3);
        return v[n - 1];
    }();
    return *chosen;
}
