// The choice among the forms of code compiled for each instruction set.
//
// A kernel is a file name.inc of functions built, by calib_dispatched_sources
// (cmake/CalibDispatch.cmake), once for each instruction set of
// instructionset.h, each time inside namespace name::isaBITS with
// kRegisterBits = BITS; it ends with the definition of its table of entries,
//
//     extern const Entries kEntries;
//     const Entries kEntries = {...};
//
// a struct of function pointers declared in a header that its callers and the
// kernel share.  Only pointers and numbers cross those calls, never vectors.
// CALIB_DISPATCHED_ENTRIES(Entries, name) at namespace scope declares the
// tables and name::EntriesFor(wanted), the table of the widest instruction set
// of at most wanted bits (0 or less: as wide as there are) that this
// processor runs.
#ifndef CALIB_TABLEBUILDER_NUMERIC_DISPATCH_H
#define CALIB_TABLEBUILDER_NUMERIC_DISPATCH_H

#include "instructionset.h"

#if CALIB_WIDE_VECTORS
#define CALIB_DISPATCHED_ENTRIES(Entries, name)                                      \
    namespace name {                                                                 \
    namespace isa128 {                                                               \
    extern const Entries kEntries;                                                   \
    }                                                                                \
    namespace isa256 {                                                               \
    extern const Entries kEntries;                                                   \
    }                                                                                \
    namespace isa512 {                                                               \
    extern const Entries kEntries;                                                   \
    }                                                                                \
    inline const Entries& EntriesFor(int wanted) {                                   \
        const int bits = instructionset::UsableRegisterBits(wanted);                 \
        return bits >= 512 ? isa512::kEntries                                        \
                           : bits >= 256 ? isa256::kEntries : isa128::kEntries;      \
    }                                                                                \
    }
#else
#define CALIB_DISPATCHED_ENTRIES(Entries, name)                                      \
    namespace name {                                                                 \
    namespace isa128 {                                                               \
    extern const Entries kEntries;                                                   \
    }                                                                                \
    inline const Entries& EntriesFor(int) {                                          \
        return isa128::kEntries;                                                     \
    }                                                                                \
    }
#endif

#endif
