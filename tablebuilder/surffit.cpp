// The least-squares fit of a polynomial surface to scattered points.
//
// Every power is one call of pow on the scaled (or, for the residuals, the
// unscaled) coordinate with an integer exponent.  Since pow's result depends
// only on its arguments, each point's powers are computed once per exponent
// and reused wherever that exponent occurs.  The element A[e][j] of the normal
// matrix is accumulated once for each pair of summed exponents (see
// NormalEquations), and the loops over the points work in vectors.
// Points often share coordinates (samples on a grid share their rows and
// columns), so the powers of recent coordinate values are kept and reused.
#include "surffit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "numeric/instructionset.h"
#include "numeric/svd.h"
#include "numeric/unitarrays.h"
#include "polynomialsurface.h"
#include "surfaceterms.h"

// Vectors of doubles pass between the inlined helpers of this file only.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif


namespace tablebuilder {

namespace {

// Running signed maximum; a largest value of exactly 0 would make every scaled
// coordinate non-finite, so it is replaced by 1 (no scaling in that direction).
double ScaleFactor(const double* values, int count) {
    double largest = -1e99;
    for (int m = 0; m < count; m++) {
        if (values[m] > largest) {
            largest = values[m];
        }
    }
    return largest == 0.0 ? 1.0 : largest;
}

int Largest(const int* values, int n) {
    int largest = 0;
    for (int k = 1; k <= n; k++) {
        if (values[k] > largest) {
            largest = values[k];
        }
    }
    return largest;
}

// powers[k] = pow(base, k) for k = 0..top, one pow call each.
void Powers(double base, int top, double* powers) {
    for (int k = 0; k <= top; k++) {
        powers[k] = std::pow(base, static_cast<double>(k));
    }
}

// Vectors of kLanes doubles: each lane does a double operation of its own and
// rounds as that operation does (multiply-add contraction is off), so a lane
// gives the bits of the scalar computation on its operands.  Whatever the
// instruction set, a vector is the same eight lanes.
constexpr int kLanes = 8;
typedef double Lanes __attribute__((vector_size(8 * kLanes)));

// Every function that takes or gives vectors is inlined into its caller, so
// that no vector crosses a call (whose passing differs between the
// instruction sets of the clones below).
#define CALIB_SURFFIT_INLINE inline __attribute__((always_inline))

CALIB_SURFFIT_INLINE Lanes Load(const double* from) {
    Lanes v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

CALIB_SURFFIT_INLINE void Store(double* to, Lanes v) {
    std::memcpy(to, &v, sizeof v);
}

int WholeVectors(int values) {
    return (values + kLanes - 1) / kLanes;
}

// The powers 0..top of the bases met most recently, found by the bits of the
// coordinate that gives the base (the base itself, or the coordinate over a
// scale that stays the same): a base that is found gets the very values that
// pow gave for it.  A slot's powers are written when a base first takes it,
// in the next row of the table that no slot has taken yet; the table grows by
// blocks of kBlockRows rows as the bases come, so that only as much memory is
// taken as there are bases (and no block is large enough for the C library to
// map on its own, which it would give back to the system at the end of the
// fit).  The slots are enough for the rows and columns
// of a calibration grid.  Each row holds whole vectors, the powers followed by
// zeros, so that the powers can be read a vector at a time.
class PowerCache {
  public:
    explicit PowerCache(int highest)
        : top(highest),
          stride(kLanes * WholeVectors(highest + 1)),
          slots(kSlots, Slot{0, 0, 0, nullptr}) {}

    // pow(base, k) for k = 0..top, then zeros up to a whole vector.  The
    // values stay where they are until another base takes the slot.
    const double* Powers(double base) { return Find(base, nullptr, 0); }

    // The powers of the base coordinate / scale, found by the coordinate (the
    // quotient depends on nothing else), where block (from 1) names a group
    // of coordinates whose values must all stay in place: none when the
    // coordinate would take the slot of another of the same block.
    const double* Powers(double coordinate, double scale, unsigned block) {
        return Find(coordinate, &scale, block);
    }

  private:
    // The powers of coordinate, or of coordinate / *scale.
    const double* Find(double coordinate, const double* scale, unsigned block) {
        std::uint64_t bits;
        std::memcpy(&bits, &coordinate, sizeof bits);
        Slot& found = slots[static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >>
                                                     (64 - kSlotBits))];
        if (found.row == 0 || found.key != bits) {
            if (block != 0 && found.row != 0 && found.block == block) {
                return nullptr;
            }
            if (found.row == 0) {
                found.row = ++rows;
                found.powers = NewRow();
            }
            double* powers = found.powers;
            tablebuilder::Powers(scale != nullptr ? coordinate / *scale : coordinate, top, powers);
            for (int k = top + 1; k < stride; k++) {
                powers[k] = 0.0;
            }
            found.key = bits;
        }
        found.block = block;
        return found.powers;
    }

    static constexpr int kSlotBits = 12;
    static constexpr int kSlots = 1 << kSlotBits;
    int top;
    int stride;
    static constexpr unsigned kBlockRows = 64;
    struct Slot {
        std::uint64_t key;  // the bits of the base whose powers the slot holds
        unsigned block;     // the block that used the slot last
        unsigned row;       // 1 + the row of the table with the powers, 0 for none
        double* powers;     // that row
    };
    // Row number rows (from 1), the next one of the table.
    double* NewRow() {
        const unsigned index = rows - 1;
        if (index % kBlockRows == 0) {
            table.emplace_back(new double[static_cast<std::size_t>(kBlockRows) * stride]);
        }
        return table.back().get() + (index % kBlockRows) * static_cast<std::size_t>(stride);
    }
    std::vector<Slot> slots;
    unsigned rows = 0;  // rows of the table in use, taken in turn
    std::vector<std::unique_ptr<double[]>> table;  // blocks of kBlockRows rows of stride values
};

// One vector of sums that every point adds to: sum[l] =
// (u^power [* z]) * v^(column + l) + sum[l] for l = 0..kLanes - 1, kept at
// offset in the sums.
struct SumVector {
    int power;
    int column;
    int offset;
};

// The vectors of sums, rows of them, one row for each power of u that a sum
// uses, long enough for the largest power of v that it is used with.  last[p]
// is that largest power for power p of u, -1 where p is not used; rowStart[p]
// receives the offset of row p (0 where p is not used).
void AddSumVectors(const std::vector<int>& last, int* offset, std::vector<SumVector>* vectors,
                   std::vector<int>* rowStart) {
    rowStart->assign(last.size(), 0);
    for (int p = 0; p < static_cast<int>(last.size()); p++) {
        if (last[p] >= 0) {
            (*rowStart)[p] = *offset;
        }
        for (int column = 0; column <= last[p]; column += kLanes) {
            vectors->push_back(SumVector{p, column, *offset});
            *offset += kLanes;
        }
    }
}

// The points of one block, each by its powers of u and v and its value.
struct PointBlock {
    static constexpr int kCapacity = 256;
    const double* powU[kCapacity];
    const double* powV[kCapacity];
    const double* z;
    int count;
};

// Adds every point of the block to the K vectors of sums, held in registers
// for the block: sum = (u^power [* z]) * v^column.. + sum.
template <int K, bool TimesZ>
CALIB_SURFFIT_INLINE void AddBlock(const PointBlock& block, const SumVector* vectors,
                                   double* sums) {
    Lanes sum[K];
    for (int t = 0; t < K; t++) {
        sum[t] = Load(sums + vectors[t].offset);
    }
    for (int m = 0; m < block.count; m++) {
        const double* powU = block.powU[m];
        const double* powV = block.powV[m];
        for (int t = 0; t < K; t++) {
            double factor = powU[vectors[t].power];
            if (TimesZ) {
                factor = factor * block.z[m];
            }
            sum[t] = factor * Load(powV + vectors[t].column) + sum[t];
        }
    }
    for (int t = 0; t < K; t++) {
        Store(sums + vectors[t].offset, sum[t]);
    }
}

// AddBlock for count vectors, at most kMostVectors at a time.
constexpr int kMostVectors = 8;

template <bool TimesZ>
CALIB_SURFFIT_INLINE void AddBlockTo(const PointBlock& block, const std::vector<SumVector>& vectors,
                                     int most, double* sums) {
    const int total = static_cast<int>(vectors.size());
    for (int first = 0; first < total;) {
        // Groups of equal size, as few as the width allows.
        const int groups = (total - first + most - 1) / most;
        const int count = (total - first + groups - 1) / groups;
        const SumVector* group = vectors.data() + first;
        switch (count) {
            case 1: AddBlock<1, TimesZ>(block, group, sums); break;
            case 2: AddBlock<2, TimesZ>(block, group, sums); break;
            case 3: AddBlock<3, TimesZ>(block, group, sums); break;
            case 4: AddBlock<4, TimesZ>(block, group, sums); break;
            case 5: AddBlock<5, TimesZ>(block, group, sums); break;
            case 6: AddBlock<6, TimesZ>(block, group, sums); break;
            case 7: AddBlock<7, TimesZ>(block, group, sums); break;
            default: AddBlock<kMostVectors, TimesZ>(block, group, sums); break;
        }
        first += count;
    }
}


// The normal equations, point after point.  The element A[e][j] receives
// u^(px_e + px_j) * v^(py_e + py_j): all elements with the same pair of summed
// exponents receive the same sequence of products, in the same order, and so
// hold the same sum; each pair is accumulated once, as element sumY of the row
// of sums for sumX, and copied to its elements afterwards.  Likewise b[e]
// receives (u^px_e * z) * v^py_e, element py_e of the row of px_e, whose
// product u^px_e * z is the same for the whole row.  A row's elements are
// independent, so they are added in vectors, the widest that the processor
// has (chosen when the plug-in loads); each element sees the same operations
// in the same order whatever the width.
CALIB_SURFFIT_INLINE void NormalEquationsIn(const double* x, const double* y, const double* z,
                                            int count, double sx, double sy, const int* px,
                                            const int* py, int n, double** a, double* b,
                                            int most) {
    const int topX = Largest(px, n);
    std::vector<int> lastA(2 * topX + 1, -1);
    std::vector<int> lastB(topX + 1, -1);
    int topV = 0;
    for (int e = 1; e <= n; e++) {
        for (int j = 1; j <= n; j++) {
            int& last = lastA[px[e] + px[j]];
            last = std::max(last, py[e] + py[j]);
            topV = std::max(topV, last);
        }
        lastB[px[e]] = std::max(lastB[px[e]], py[e]);
    }
    int size = 0;
    std::vector<SumVector> vectorsA;
    std::vector<SumVector> vectorsB;
    std::vector<int> offsetA;
    std::vector<int> offsetB;
    AddSumVectors(lastA, &size, &vectorsA, &offsetA);
    AddSumVectors(lastB, &size, &vectorsB, &offsetB);
    std::vector<double> sums(size, 0.0);
    double* const s = sums.data();

    PowerCache cacheU(2 * topX);
    PowerCache cacheV(topV);
    PointBlock block;
    unsigned blockNumber = 0;
    for (int m = 0; m < count;) {
        // A block of points whose powers stay in place until it is added.
        blockNumber++;
        block.z = z + m;
        block.count = 0;
        while (m < count && block.count < PointBlock::kCapacity) {
            const double* powU = cacheU.Powers(x[m], sx, blockNumber);  // [k] = pow(u, k)
            const double* powV = cacheV.Powers(y[m], sy, blockNumber);
            if (powU == nullptr || powV == nullptr) {
                break;
            }
            block.powU[block.count] = powU;
            block.powV[block.count] = powV;
            block.count++;
            m++;
        }
        AddBlockTo<false>(block, vectorsA, most, s);
        AddBlockTo<true>(block, vectorsB, most, s);
    }

    for (int e = 1; e <= n; e++) {
        for (int j = 1; j <= n; j++) {
            a[e][j] = s[offsetA[px[e] + px[j]] + py[e] + py[j]];
        }
        b[e] = s[offsetB[px[e]] + py[e]];
    }
}

// The residuals of 2 kLanes points at once, lane l doing point m + l's sum in
// term order; their squares are added to the total in point order.
CALIB_SURFFIT_INLINE double SquaredResidualsIn(const double* x, const double* y, const double* z,
                                              int count, const double* c, const int* px,
                                              const int* py, int n) {
    const int topX = Largest(px, n);
    const int topY = Largest(py, n);
    PowerCache cacheX(topX);
    PowerCache cacheY(topY);
    // Two vectors of points, whose sums are independent of each other.
    constexpr int kPoints = 2 * kLanes;
    // Lane l of row k: the power k of the coordinate of point m + l.
    std::vector<double> lanesX(static_cast<std::size_t>(topX + 1) * kPoints, 0.0);
    std::vector<double> lanesY(static_cast<std::size_t>(topY + 1) * kPoints, 0.0);
    double values[kPoints] = {};
    double sum = 0.0;
    for (int m = 0; m < count; m += kPoints) {
        const int points = std::min(kPoints, count - m);
        for (int l = 0; l < points; l++) {
            const double* powX = cacheX.Powers(x[m + l]);
            const double* powY = cacheY.Powers(y[m + l]);
            for (int k = 0; k <= topX; k++) {
                lanesX[k * kPoints + l] = powX[k];
            }
            for (int k = 0; k <= topY; k++) {
                lanesY[k * kPoints + l] = powY[k];
            }
            values[l] = z[m + l];
        }
        Lanes s0 = {};
        Lanes s1 = {};
        for (int k = 1; k <= n; k++) {
            const double* powX = &lanesX[px[k] * kPoints];
            const double* powY = &lanesY[py[k] * kPoints];
            s0 = (Load(powX) * c[k]) * Load(powY) + s0;
            s1 = (Load(powX + kLanes) * c[k]) * Load(powY + kLanes) + s1;
        }
        double squares[kPoints];
        const Lanes residual0 = Load(values) - s0;
        const Lanes residual1 = Load(values + kLanes) - s1;
        Store(squares, residual0 * residual0);
        Store(squares + kLanes, residual1 * residual1);
        for (int l = 0; l < points; l++) {
            sum = sum + squares[l];
        }
    }
    return sum;
}

// The loops compiled for each instruction set; eight vectors of sums fit the
// registers of AVX-512, four those of AVX2 (with fewer registers some are
// kept in memory, which changes no bit).
void NormalEquationsBaseline(const double* x, const double* y, const double* z, int count,
                             double sx, double sy, const int* px, const int* py, int n,
                             double** a, double* b) {
    NormalEquationsIn(x, y, z, count, sx, sy, px, py, n, a, b, kMostVectors / 2);
}

double SquaredResidualsBaseline(const double* x, const double* y, const double* z, int count,
                                const double* c, const int* px, const int* py, int n) {
    return SquaredResidualsIn(x, y, z, count, c, px, py, n);
}

#if CALIB_WIDE_VECTORS
__attribute__((target("avx2"))) void NormalEquationsAvx2(const double* x, const double* y,
                                                         const double* z, int count, double sx,
                                                         double sy, const int* px, const int* py,
                                                         int n, double** a, double* b) {
    NormalEquationsIn(x, y, z, count, sx, sy, px, py, n, a, b, kMostVectors / 2);
}

__attribute__((target("avx2"))) double SquaredResidualsAvx2(const double* x, const double* y,
                                                            const double* z, int count,
                                                            const double* c, const int* px,
                                                            const int* py, int n) {
    return SquaredResidualsIn(x, y, z, count, c, px, py, n);
}

__attribute__((target("avx512f"))) void NormalEquationsAvx512(const double* x, const double* y,
                                                              const double* z, int count,
                                                              double sx, double sy,
                                                              const int* px, const int* py,
                                                              int n, double** a, double* b) {
    NormalEquationsIn(x, y, z, count, sx, sy, px, py, n, a, b, kMostVectors);
}

__attribute__((target("avx512f"))) double SquaredResidualsAvx512(const double* x,
                                                                 const double* y,
                                                                 const double* z, int count,
                                                                 const double* c,
                                                                 const int* px, const int* py,
                                                                 int n) {
    return SquaredResidualsIn(x, y, z, count, c, px, py, n);
}
#endif

// The widest instruction set that the processor runs, at most the one asked
// for.
SurfFitInstructions Usable(SurfFitInstructions wanted) {
    const int bits = instructionset::UsableRegisterBits(
        wanted == SurfFitInstructions::kAvx512 ? 512 : wanted == SurfFitInstructions::kAvx2 ? 256 : 128);
    return bits >= 512 ? SurfFitInstructions::kAvx512
           : bits >= 256 ? SurfFitInstructions::kAvx2
                         : SurfFitInstructions::kBaseline;
}

}  // namespace

SurfFitInstructions SurfFitInstructionsUsed(SurfFitInstructions wanted) {
    return Usable(wanted);
}

void NormalEquations(const double* x, const double* y, const double* z, int count, double sx,
                     double sy, const int* px, const int* py, int n, double** a, double* b,
                     SurfFitInstructions wanted) {
    switch (Usable(wanted)) {
#if CALIB_WIDE_VECTORS
        case SurfFitInstructions::kAvx512:
            NormalEquationsAvx512(x, y, z, count, sx, sy, px, py, n, a, b);
            return;
        case SurfFitInstructions::kAvx2:
            NormalEquationsAvx2(x, y, z, count, sx, sy, px, py, n, a, b);
            return;
#endif
        default:
            NormalEquationsBaseline(x, y, z, count, sx, sy, px, py, n, a, b);
            return;
    }
}

double SquaredResiduals(const double* x, const double* y, const double* z, int count,
                        const double* c, const int* px, const int* py, int n,
                        SurfFitInstructions wanted) {
    switch (Usable(wanted)) {
#if CALIB_WIDE_VECTORS
        case SurfFitInstructions::kAvx512:
            return SquaredResidualsAvx512(x, y, z, count, c, px, py, n);
        case SurfFitInstructions::kAvx2:
            return SquaredResidualsAvx2(x, y, z, count, c, px, py, n);
#endif
        default:
            return SquaredResidualsBaseline(x, y, z, count, c, px, py, n);
    }
}

double* dsurffit(double* x, double* y, double* z, double* chisq, int count, int n) {
    if (n < 1 || count < n) {
        return nullptr;
    }

    const double sx = ScaleFactor(x, count);
    const double sy = ScaleFactor(y, count);

    double** a = matrix(n, n);
    double* b = dvector(n);
    int* px = ivector(n);
    int* py = ivector(n);
    FillXExponents(px, n);
    FillYExponents(py, n);

    NormalEquations(x, y, z, count, sx, sy, px, py, n, a, b);

    double* w = dvector(n);
    double** v = matrix(n, n);
    dsvdcmp(a, n, n, w, v);

    // Drop the singular values that are negligible against the largest one.
    double wmax = 0.0;
    for (int j = 1; j <= n; j++) {
        if (w[j] > wmax) {
            wmax = w[j];
        }
    }
    const double threshold = 1e-14 * wmax;
    for (int j = 1; j <= n; j++) {
        if (w[j] < threshold) {
            w[j] = 0.0;
        }
    }

    double* c = dvector(n);
    dsvbacksub(a, w, v, n, n, b, c);

    // Back to the unscaled coordinates; the constant term needs nothing.
    for (int k = 2; k <= n; k++) {
        c[k] = (c[k] / std::pow(sx, px[k])) / std::pow(sy, py[k]);
    }

    // Sum of squared residuals, with the powers of the unscaled coordinates.
    const double sum = SquaredResiduals(x, y, z, count, c, px, py, n);
    *chisq = sum;

    freematrix(a);
    freedvector(b);
    freematrix(v);
    freedvector(w);
    freeivector(px);
    freeivector(py);
    return c;
}

bool PolynomialSurface::Fit(int n, double& error) {
    return Fit(n, error, dsurffit);
}

}  // namespace tablebuilder
