/*
 * Makes calibration planes in memory, spoils a known part of their samples and writes them as text
 * files. Inject changes the planes in place and returns a table of the same shape, so entry [k][i]
 * describes sample i of plane k, which WritePlanes puts on line i + 1 of plane k + 1. The random
 * choices come from a generator seeded by the caller, so equal arguments give equal planes and
 * faults. Adding or reordering a draw changes the results that follow it.
 */
#include "planefaults.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "fringemodel.h"

namespace planefaults {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A SplitMix64 generator: its sequence depends on the seed alone, and zero is as good a seed as
// another.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        // Unsigned addition wraps by definition, and the odd step takes the state through all 2^64
        // values before it repeats.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // The top 53 bits times 2^-53, which a double holds exactly: at least 0 and below 1.
    double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Normal() {
        // 1 - Uniform() lies in (0, 1], so the logarithm below never gets 0. u is drawn before v.
        const double u = 1.0 - Uniform(), v = Uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * v);
    }
    // n must be at least 1, as the remainder by 0 is undefined.
    std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }

  private:
    std::uint64_t state_;
};

// The count samples of plane nearest to a random one of its samples.
std::vector<std::size_t> Patch(const std::vector<Sample>& plane, std::size_t count,
                               Random* random) {
    const Sample centre = plane[random->Below(plane.size())];
    std::vector<std::size_t> order(plane.size());
    std::iota(order.begin(), order.end(), 0);
    auto distance = [&](std::size_t i) {
        const double dx = plane[i].x - centre.x, dy = plane[i].y - centre.y;
        return dx * dx + dy * dy;
    };
    // On a regular grid many samples are equally far from the centre; the stable sort keeps those
    // in file order, so the choice does not depend on the library's sort.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return distance(a) < distance(b); });
    order.resize(std::min(count, order.size()));
    return order;
}

}  // namespace

Planes SimulatedPlanes(int count, int spacing, double noise, std::uint64_t seed) {
    const fringemodel::FringeModel model{fringemodel::Setup()};
    const fringemodel::Setup& setup = model.GetSetup();
    Random random(seed);
    Planes planes;
    for (int k = 0; k < count; ++k) {
        const double z = 5.0 * k;
        std::vector<Sample> plane;
        // spacing must be positive or the loops do not end. Samples go row by row: 640 pixels at
        // spacing 16 give columns 0, 16, ..., 624, that is 40.
        for (int r = 0; r < setup.height; r += spacing) {
            for (int c = 0; c < setup.width; c += spacing) {
                const double phase = model.Phase(c, r, z) + noise * random.Normal();
                plane.push_back(Sample{static_cast<float>(c), static_cast<float>(r),
                                       static_cast<float>(phase), static_cast<float>(z)});
            }
        }
        planes.push_back(std::move(plane));
    }
    return planes;
}

std::vector<std::vector<Injected>> Inject(Planes* planes, double share, std::uint64_t seed) {
    Random random(seed);
    std::vector<std::vector<Injected>> faults;
    std::size_t total = 0;
    for (const std::vector<Sample>& plane : *planes) {
        faults.emplace_back(plane.size());
        total += plane.size();
    }
    // The count for one kind of fault, taken over all planes: a share of 0.01 of 9600 samples is
    // 96.
    const std::size_t each =
        static_cast<std::size_t>(std::lround(share * static_cast<double>(total)));
    const std::size_t n = planes->size();
    // The unwrapping fault and the shadow in two different planes.
    const std::size_t fringePlane = random.Below(n);
    // The step from fringePlane is 1 to n - 1, so it never comes back to the same plane: with n =
    // 8, plane 6 and a draw of 3 give 10 % 8 = 2. At least two planes are needed.
    const std::size_t shadowPlane = (fringePlane + 1 + random.Below(n - 1)) % n;
    const double cycles = random.Uniform() < 0.5 ? 1.0 : -1.0;
    for (std::size_t i : Patch((*planes)[fringePlane], each, &random))
        faults[fringePlane][i] = {Fault::FringeOrder, 2.0 * kPi * cycles};
    for (std::size_t i : Patch((*planes)[shadowPlane], each, &random))
        faults[shadowPlane][i] = {Fault::Shadow, (2.0 * random.Uniform() - 1.0) * kPi};
    for (std::size_t placed = 0; placed < each;) {
        const std::size_t k = random.Below(n);
        const std::size_t i = random.Below((*planes)[k].size());
        // A taken sample is drawn again without counting, so no fault replaces another. The loop
        // ends only if enough samples are still free.
        if (faults[k][i].fault != Fault::None)
            continue;
        const double size = 0.5 + 2.5 * random.Uniform();
        faults[k][i] = {Fault::Spike, random.Uniform() < 0.5 ? size : -size};
        ++placed;
    }
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t i = 0; i < faults[k].size(); ++i) {
            Sample& s = (*planes)[k][i];
            // Samples without a fault add 0.0 and keep their exact value.
            s.phase = static_cast<float>(static_cast<double>(s.phase) + faults[k][i].offset);
        }
    }
    return faults;
}

void WritePlanes(const std::string& folder, const Planes& planes) {
    for (std::size_t k = 0; k < planes.size(); ++k) {
        const std::string path = folder + "/plane" + std::to_string(k + 1) + ".txt";
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr)
            continue;
        for (const Sample& s : planes[k]) {
            std::fprintf(file, "%.9g %.9g %.9g %.9g\n", static_cast<double>(s.x),
                         static_cast<double>(s.y), static_cast<double>(s.phase),
                         static_cast<double>(s.height));
        }
        std::fclose(file);
    }
}

}  // namespace planefaults
