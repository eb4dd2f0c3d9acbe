#include "polyfitbatch.h"

#include <cstdint>

#include "instructionset.h"
#include "polyfitlanes.h"

// Processors with AVX-512 run eight lanes to a register, those with AVX2 four,
// the others two (polyfitlanes.h).  All perform the same operations on every
// lane, and multiply-add contraction is off, so the instruction set does not
// change a bit.

namespace {

// The most lanes per register that this processor runs.
int LanesPerRegister() {
    return instructionset::WidestRegisterBits() / 64;
}

}  // namespace

PolyFitBatch::PolyFitBatch(int ndata, int nterms, int lanesPerRegister, int registers)
    : ndata_(ndata),
      nterms_(nterms),
      lanesPerRegister_(lanesPerRegister < LanesPerRegister() ? lanesPerRegister
                                                              : LanesPerRegister()),
      registers_(registers >= 2 ? 2 : 1) {
    if (lanesPerRegister_ < 2)
        lanesPerRegister_ = 2;
    if (ndata < nterms)
        return;
    // The work arrays of every lane count from the widest down to one, each
    // block aligned for its vectors.
    const std::size_t elements = polyfitlanes::WorkElements(ndata, nterms);
    std::size_t doubles = 0;
    for (int lanes = Lanes(); lanes >= 1; lanes /= 2)
        doubles +=
            elements * static_cast<std::size_t>(lanes) + polyfitlanes::kAlign / sizeof(double);
    storage_.assign(doubles + polyfitlanes::kAlign / sizeof(double), 0.0);
}

bool PolyFitBatch::Fit(const PolyFitColumns& data, int count, const PolyFitResults& results,
                       int* unfitted) {
    if (ndata_ < nterms_)
        return false;
    char* storage = reinterpret_cast<char*>(storage_.data());
    while (reinterpret_cast<std::uintptr_t>(storage) % polyfitlanes::kAlign != 0)
        storage++;
    polyfitlanes::GroupCounts counts;
    polyfitlanes::EntriesFor(lanesPerRegister_ * 64)
        .fitColumns(storage, data, count, ndata_, nterms_, registers_, results, &counts);
    together_ += counts.together;
    parted_ += counts.parted;
    held_ += counts.held;
    *unfitted += counts.unfitted;
    return true;
}
