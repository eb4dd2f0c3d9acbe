/*
 * Settles how wide the vector code may run, capping each requested width at the widest found.
 */
#include "instructionset.h"

namespace instructionset {

int WidestRegisterBits() {
#if CALIB_WIDE_VECTORS
    // AVX-512F is tested first, since processors with it also report AVX2.
    static const int bits = __builtin_cpu_supports("avx512f") != 0 ? 512
                            : __builtin_cpu_supports("avx2") != 0  ? 256
                                                                   : 128;
    return bits;
#else
    return 128;
#endif
}

int UsableRegisterBits(int wanted) {
    const int widest = WidestRegisterBits();
    // With 256 as widest, 0 and 512 give 256; 128 stays 128.
    return wanted <= 0 || wanted > widest ? widest : wanted;
}

}  // namespace instructionset
