// The instruction sets that the fast forms (the side-by-side fits, the surface
// fit's sums, the surface evaluation of the pixel loop, the evaluation of a
// table on a map) are compiled for beside the build's own, and the one
// detection of which of them this processor runs; dispatch.h chooses among
// the forms.  Every form gives the same bits; the tests compare them.
#ifndef CALIB_TABLEBUILDER_NUMERIC_INSTRUCTIONSET_H
#define CALIB_TABLEBUILDER_NUMERIC_INSTRUCTIONSET_H

// The wider forms (AVX2, AVX-512F) exist where GCC builds for x86-64.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define CALIB_WIDE_VECTORS 1
#else
#define CALIB_WIDE_VECTORS 0
#endif

namespace instructionset {

// The widest vector registers, in bits, of 512 (AVX-512F), 256 (AVX2) and
// 128 (the build's own) that this processor runs; found once.
int WidestRegisterBits();

// wanted (0 or less: as wide as there are) limited to what this processor runs.
int UsableRegisterBits(int wanted);

}  // namespace instructionset

#endif
