// The choice among the forms of code compiled for each instruction set.
//
// A kernel is a file name.inc of functions built, by calib_dispatched_sources
// (cmake/CalibDispatch.cmake), once for each instruction set of
// instructionset.h, each time inside an unnamed namespace in name::isaBITS
// with kRegisterBits = BITS.  Its header, shared by its callers and listed in
// the kernel's HEADERS, declares its table of entries, a struct of function
// pointers (only pointers and numbers cross those calls, never vectors), and
// names it with CALIB_DISPATCHED_ENTRIES(Entries, name) at global scope; the
// kernel ends with
//
//     constexpr Entries kSetEntries = {...};
//
// which the generated source gives out as name::isaBITS::kEntries.
// name::EntriesFor(wanted) is the table of the widest instruction set of at
// most wanted bits (0 or less: as wide as there are) that this processor runs.
#ifndef CALIB_TABLEBUILDER_NUMERIC_DISPATCH_H
#define CALIB_TABLEBUILDER_NUMERIC_DISPATCH_H

#include "instructionset.h"

// The wide forms' tables and the choice among the forms.
#if CALIB_WIDE_VECTORS
#define CALIB_DISPATCH_WIDE(Entries) \
    namespace isa256 {               \
    extern const Entries kEntries;   \
    }                                \
    namespace isa512 {               \
    extern const Entries kEntries;   \
    }
#define CALIB_DISPATCH_CHOICE(bits) \
    (bits >= 512 ? isa512::kEntries : bits >= 256 ? isa256::kEntries : isa128::kEntries)
#else
#define CALIB_DISPATCH_WIDE(Entries)
#define CALIB_DISPATCH_CHOICE(bits) ((void)bits, isa128::kEntries)
#endif

#define CALIB_DISPATCHED_ENTRIES(Entries, name)                      \
    namespace name {                                                 \
    using DispatchEntries = Entries;                                 \
    namespace isa128 {                                               \
    extern const Entries kEntries;                                   \
    }                                                                \
    CALIB_DISPATCH_WIDE(Entries)                                     \
    inline const Entries& EntriesFor(int wanted) {                   \
        const int bits = instructionset::UsableRegisterBits(wanted); \
        return CALIB_DISPATCH_CHOICE(bits);                          \
    }                                                                \
    }

#endif
