// Simulated calibration planes with the faults of a fringe analysis injected:
// patches off by whole fringes (an unwrapping fault), spikes, and shadowed
// patches whose phase is the noise of a pixel without modulation.
#ifndef CALIB_TESTS_SCREENING_PLANEFAULTS_H
#define CALIB_TESTS_SCREENING_PLANEFAULTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "planefile.h"

namespace planefaults {

using Sample = tablebuilder::planefile::PlaneSample;
using Planes = std::vector<std::vector<Sample>>;

enum class Fault { None, FringeOrder, Spike, Shadow };

struct Injected {
    Fault fault = Fault::None;
    double offset = 0.0;  // added to the phase, rad
};

// The planes of planegen's default setup (640 x 480, a sample every spacing
// pixels, heights 0, 5, ..., phase noise sigma), made in memory.
Planes SimulatedPlanes(int count, int spacing, double noise, std::uint64_t seed);

// Injects faults, each kind on share of all samples: one patch of samples off
// by 2 pi (or -2 pi) in one plane, spikes of 0.5 to 3 rad (either sign) spread
// over all planes, and one shadowed patch (the phase off by a uniform deviate
// in [-pi, pi)) in another plane.  Gives each sample's fault.
std::vector<std::vector<Injected>> Inject(Planes* planes, double share, std::uint64_t seed);

// Writes plane1.txt ... into folder, one sample a line with %.9g.
void WritePlanes(const std::string& folder, const Planes& planes);

}  // namespace planefaults

#endif
