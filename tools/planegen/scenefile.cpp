/*
 * Builds a dome on a tilted base between the lowest and highest calibration plane and saves what
 * each pixel sees of it as two .npy maps. Write checks the planes with CanLayOut, has the scene
 * module derive heights from the shape and phases from the heights, and only then adds ripple and
 * noise to the phases. Both maps leave through WriteMap, which reports its failures in the
 * caller's error string.
 */
#include "scenefile.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "npy.h"
#include "scene.h"

namespace scenefile {

const char kPhaseName[] = "scene_phase.npy";
const char kHeightName[] = "scene_height.npy";

namespace {

// The shape comes from the setup, not from values, so values must hold height x width elements in
// row-major order. HeightMap and PhaseMap size their results that way.
bool WriteMap(const std::string& path, const fringemodel::Setup& setup,
              const std::vector<double>& values, std::string* error) {
    npy::Array array;
    array.type = npy::DType::Float64;
    array.shape = {static_cast<std::size_t>(setup.height), static_cast<std::size_t>(setup.width)};
    array.data.resize(values.size() * sizeof(double));
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!values.empty())
        std::memcpy(array.data.data(), values.data(), array.data.size());
    std::string why;
    if (!npy::Write(path, array, &why)) {
        *error = "cannot write " + path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace

bool CanLayOut(const std::vector<double>& planeHeights, std::string* error) {
    if (planeHeights.empty() || *std::min_element(planeHeights.begin(), planeHeights.end()) ==
                                    *std::max_element(planeHeights.begin(), planeHeights.end())) {
        *error =
            "--scene needs planes at two or more different heights: the scene is laid out "
            "inside their height range";
        return false;
    }
    return true;
}

bool Write(const fringemodel::FringeModel& model, const std::vector<double>& planeHeights,
           const ripple::Ripple& ripple, double phaseNoise, const std::function<double()>& normal, const std::string& folder,
           std::string* error) {
    if (!CanLayOut(planeHeights, error))
        return false;
    const double lo = *std::min_element(planeHeights.begin(), planeHeights.end());
    const double hi = *std::max_element(planeHeights.begin(), planeHeights.end());
    // For planes at 0 and 100 mm the base lies at 25 mm under the image centre and the dome's top
    // at 85 mm.
    const scene::Shape shape = scene::LayOut(model.GetSetup(), lo, hi);
    const std::vector<double> heights = scene::HeightMap(model, shape);
    std::vector<double> phases = scene::PhaseMap(model, heights);
    // The ripple is a function of the undisturbed phase, so it has to be added before the noise.
    if (!ripple.harmonics.empty()) {
        for (double& phase : phases)
            phase += ripple.At(phase);
    }
    // Takes one deviate per pixel in row-major order; with zero noise the generator is not called
    // and its sequence stays where it was.
    if (phaseNoise > 0) {
        for (double& phase : phases)
            phase += phaseNoise * normal();
    }

    const fringemodel::Setup& setup = model.GetSetup();
    const std::string phasePath = folder + "/" + kPhaseName;
    const std::string heightPath = folder + "/" + kHeightName;
    // The height map is not attempted once the phase map has failed.
    if (!WriteMap(phasePath, setup, phases, error) ||
        !WriteMap(heightPath, setup, heights, error)) {
        return false;
    }
    const auto range = std::minmax_element(heights.begin(), heights.end());
    std::printf(
        "planegen: wrote the test scene %s and %s (%dx%d, float64): %s; heights %.3f "
        "to %.3f mm\n",
        phasePath.c_str(), heightPath.c_str(), setup.width, setup.height,
        scene::Describe(shape).c_str(), *range.first, *range.second);
    return true;
}

const char* Help() {
    return "Scene (--scene DIR): a dome (spherical cap) on a tilted flat base, laid out\n"
           "inside the planes' height range lo..hi (span = hi - lo): the base rises from\n"
           "lo + 0.15 span to lo + 0.35 span across the image and by 0.05 span down it,\n"
           "the dome stands under the image centre, its footprint radius is 0.3 times\n"
           "the smaller side of the image field and its top is at lo + 0.85 span.\n"
           "scene_height.npy holds the height that each pixel sees, scene_phase.npy the\n"
           "unwrapped phase there, with the ripple and the phase noise of the planes;\n"
           "both rows x columns float64.  Shadows of the projector are not modelled.\n";
}

}  // namespace scenefile
