// The least-squares fit of a polynomial surface to scattered points.
//
// Every power is one call of pow on the scaled (or, for the residuals, the
// unscaled) coordinate with an integer exponent.  Since pow's result depends
// only on its arguments, each point's powers are computed once per exponent
// and reused wherever that exponent occurs.  The element A[e][j] of the normal
// matrix receives, point after point, u^(px_e + px_j) * v^(py_e + py_j): all
// elements with the same pair of summed exponents receive the same sequence of
// products, in the same order, and so hold the same sum.  Each pair of summed
// exponents is therefore accumulated once and copied to its elements
// afterwards.
// Points often share coordinates (samples on a grid share their rows and
// columns), so the powers of recent coordinate values are kept and reused.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "numeric/svd.h"
#include "numeric/unitarrays.h"
#include "polynomialsurface.h"
#include "surfaceterms.h"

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

// The powers 0..top of the bases met most recently, found by the bits of the
// base: a base that is found gets the very values that pow gave for it.  A
// slot's powers are written when a base first takes it, so the table is not
// cleared, and its pages are touched only where bases land; the slots are
// enough for the rows and columns of a calibration grid.
class PowerCache {
  public:
    explicit PowerCache(int highest)
        : top(highest),
          keys(kSlots, 0),
          filled(kSlots, 0),
          table(new double[static_cast<std::size_t>(kSlots) * (highest + 1)]) {}

    // pow(base, k) for k = 0..top.
    const double* Powers(double base) {
        std::uint64_t bits;
        std::memcpy(&bits, &base, sizeof bits);
        const std::size_t slot =
            static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
        double* powers = table.get() + slot * static_cast<std::size_t>(top + 1);
        if (filled[slot] == 0 || keys[slot] != bits) {
            tablebuilder::Powers(base, top, powers);
            keys[slot] = bits;
            filled[slot] = 1;
        }
        return powers;
    }

  private:
    static constexpr int kSlotBits = 12;
    static constexpr int kSlots = 1 << kSlotBits;
    int top;
    std::vector<std::uint64_t> keys;
    std::vector<char> filled;
    std::unique_ptr<double[]> table;  // kSlots rows of top + 1 powers
};

// The normal equations of the scaled basis, point after point: sums[sumX *
// gridWidth + sumY] receives u^sumX * v^sumY for every cell of the grid, and
// b[e] (from 1) receives (u^px_e * z) * v^py_e.  The cells of one point are
// independent, so they are added in the widest vectors the processor has
// (chosen when the plug-in loads); each cell sees the same operations in the
// same order whatever the width.
// (Not under the thread sanitizer, which cannot run the clones' resolver: that
// runs before the sanitizer has started.)
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void AccumulateNormalEquations(const double* x, const double* y, const double* z, int count,
                               double sx, double sy, const int* px, const int* py, int n,
                               int gridHeight, int gridWidth, double* sums, double* b) {
    PowerCache cacheU(gridHeight - 1);
    PowerCache cacheV(gridWidth - 1);
    for (int m = 0; m < count; m++) {
        const double u = x[m] / sx;
        const double v = y[m] / sy;
        const double* powU = cacheU.Powers(u);  // [k] = pow(u, k)
        const double* powV = cacheV.Powers(v);
        for (int i = 0; i < gridHeight; i++) {
            const double ui = powU[i];
            double* row = sums + i * gridWidth;
            for (int j = 0; j < gridWidth; j++) {
                row[j] = ui * powV[j] + row[j];
            }
        }
        for (int e = 1; e <= n; e++) {
            b[e] = (powU[px[e]] * z[m]) * powV[py[e]] + b[e];
        }
    }
}

}  // namespace

double* dsurffit(double* x, double* y, double* z, double* chisq, int count, int n) {
    if (n < 1 || count < n) {
        return nullptr;
    }

    const double sx = ScaleFactor(x, count);
    const double sy = ScaleFactor(y, count);

    double** a = matrix(n, n);
    double* b = dvector(n);
    for (int e = 1; e <= n; e++) {
        b[e] = 0.0;
    }
    int* px = ivector(n);
    int* py = ivector(n);
    FillXExponents(px, n);
    FillYExponents(py, n);

    // One sum for every pair of summed exponents that can occur, on a grid:
    // cell [sumX*gridWidth + sumY] (from 0).  Cells that no element uses are
    // summed too, which is cheaper than picking the used ones.
    const int topX = Largest(px, n);
    const int topY = Largest(py, n);
    const int gridHeight = 2 * topX + 1;
    const int gridWidth = 2 * topY + 1;
    double* grid = dvector(gridHeight * gridWidth);
    for (int g = 1; g <= gridHeight * gridWidth; g++) {
        grid[g] = 0.0;
    }
    AccumulateNormalEquations(x, y, z, count, sx, sy, px, py, n, gridHeight, gridWidth, grid + 1,
                              b);
    for (int e = 1; e <= n; e++) {
        for (int j = 1; j <= n; j++) {
            a[e][j] = grid[1 + (px[e] + px[j]) * gridWidth + (py[e] + py[j])];
        }
    }
    freedvector(grid);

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
    double sum = 0.0;
    PowerCache cacheX(topX);
    PowerCache cacheY(topY);
    for (int m = 0; m < count; m++) {
        const double* powX = cacheX.Powers(x[m]);
        const double* powY = cacheY.Powers(y[m]);
        double s = 0.0;
        for (int k = 1; k <= n; k++) {
            s = (powX[px[k]] * c[k]) * powY[py[k]] + s;
        }
        const double residual = z[m] - s;
        sum = sum + residual * residual;
    }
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
