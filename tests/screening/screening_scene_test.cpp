// Screening as a user runs it: planegen's planes with faults of a fringe
// analysis injected (a 2 pi patch, spikes, a shadowed patch; 1 % of all
// samples each), screened by coftool, calibrated by Mirelund and measured on
// the test scene of the same setup.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "planefaults.h"
#include "planefile.h"
#include "testsupport.h"

namespace {

using planefaults::Fault;
using testsupport::ProcessResult;
using testsupport::TempDir;

std::string Bin(const std::string& name) {
    return testsupport::BinDir() + "/" + name;
}

planefaults::Planes ReadPlanes(const std::string& folder, int count) {
    planefaults::Planes planes;
    for (int k = 1; k <= count; ++k) {
        std::FILE* file = std::fopen((folder + "/plane" + std::to_string(k) + ".txt").c_str(), "r");
        // EXPECT, as the function returns a value. After a failure the result is short, which the
        // caller's check of the plane count catches.
        EXPECT_NE(file, nullptr);
        if (file == nullptr)
            break;
        // The plane is added first, so that ReadSamples fills it in place at the back of the list.
        planes.emplace_back();
        tablebuilder::planefile::ReadSamples(file, &planes.back());
        std::fclose(file);
    }
    return planes;
}

// The scene's rms height error (mm) of a table built by Mirelund from the
// plane files in folder, with the demo's settings.
double SceneError(const std::string& folder, const std::string& scene) {
    // The command names the table to write but no folder of planes; those are found through the
    // working directory set below.
    ProcessResult built = testsupport::Run(
        {Bin("mexrun"), "Mirelund", folder + "/surfaces.cof", "640", "480", "8", "3", "15"}, [&] {
            testsupport::ProcessOptions o;
            o.workingDirectory = folder;
            return o;
        }());
    EXPECT_EQ(built.exitCode, 0) << built.out << built.err;
    // Applies the table to the scene's phase and compares the heights with the true ones, which
    // makes coftool print the rms error read below.
    ProcessResult applied = testsupport::Run({Bin("coftool"), "apply", folder + "/surfaces.cof",
                                              scene + "/scene_phase.npy", folder + "/height.npy",
                                              "--truth", scene + "/scene_height.npy"});
    EXPECT_EQ(applied.exitCode, 0) << applied.err;
    const std::size_t at = applied.out.find("rms error");
    // NAN stays if no number is read, and since comparisons with it are false, the caller's limits
    // fail as well.
    double rms = NAN;
    if (at == std::string::npos ||
        std::sscanf(applied.out.c_str() + at, "rms error %lf", &rms) != 1) {
        ADD_FAILURE() << applied.out;
    }
    return rms;
}

// The samples (plane from 1, line) that the screen's JSON report names.
std::set<std::pair<int, int>> Named(const std::string& json) {
    std::set<std::pair<int, int>> named;
    int plane = 0;
    for (std::size_t at = 0; at < json.size(); ++at) {
        int value = 0;
        // 10 and, below, 8 are the lengths of the searched keys, counting quotes, colon and blank;
        // they must change with the text.
        if (json.compare(at, 10, "{\"plane\": ") == 0 &&
            std::sscanf(json.c_str() + at, "{\"plane\": %d", &value) == 1)
            plane = value;
        if (json.compare(at, 8, "\"line\": ") == 0 &&
            std::sscanf(json.c_str() + at, "\"line\": %d", &value) == 1)
            named.emplace(plane, value);
    }
    return named;
}

ProcessResult Screen(const std::string& in, const std::string& out, const std::string& json) {
    return testsupport::Run({Bin("coftool"), "screen", in, out, "--json", json});
}

// Compares three tables on one scene: from fault-free planes, from the same planes with faults,
// and from the faulty ones after screening. It also checks which samples the screen names, and
// that screening fault-free planes does little.
TEST(ScreeningScene, CleanedPlanesCalibrateAsWellAsFaultFreeOnes) {
    TempDir dir;
    const std::string clean = dir.File("clean"), faulty = dir.File("faulty"),
                      cleaned = dir.File("cleaned"), rescreened = dir.File("rescreened"),
                      scene = dir.File("scene");
    // cleaned and rescreened are not made here; they are left to coftool's screen.
    for (const std::string& d : {clean, faulty, scene})
        ASSERT_EQ(testsupport::Run({"mkdir", "-p", d}).exitCode, 0);
    ProcessResult generated = testsupport::Run(
        {Bin("planegen"), "--out", clean, "--phase-noise", "0.01", "--scene", scene});
    ASSERT_EQ(generated.exitCode, 0) << generated.err;

    planefaults::Planes planes = ReadPlanes(clean, 8);
    ASSERT_EQ(planes.size(), 8u);
    // The planes are changed in place, while the files in clean stay fault-free for the reference.
    // The fixed seed gives the same faults in each run.
    const auto injected = planefaults::Inject(&planes, 0.01, 2027);
    planefaults::WritePlanes(faulty, planes);

    ProcessResult screened = Screen(faulty, cleaned, dir.File("faulty.json"));
    ASSERT_EQ(screened.exitCode, 0) << screened.err;
    const std::set<std::pair<int, int>> named =
        Named(testsupport::ReadFile(dir.File("faulty.json")));
    std::map<Fault, std::pair<int, int>> found;  // named, injected
    for (std::size_t k = 0; k < injected.size(); ++k) {
        for (std::size_t i = 0; i < injected[k].size(); ++i) {
            Fault f = injected[k][i].fault;
            // Spikes of up to 1 rad are left out of the count. Sizes are uniform from 0.5 to 3
            // rad, so that is about a fifth of them.
            if (f == Fault::Spike && std::fabs(injected[k][i].offset) <= 1.0)
                continue;
            // One sample a line: sample i is on line i + 1.
            const bool isNamed = named.count({static_cast<int>(k + 1), static_cast<int>(i + 1)});
            // isNamed adds 1 or 0, so first counts the named samples and second all of that kind.
            found[f].first += isNamed;
            found[f].second += 1;
        }
    }
    EXPECT_GE(found[Fault::FringeOrder].first, 0.95 * found[Fault::FringeOrder].second);
    // Shadow offsets are uniform in [-pi, pi), so a few lie close to zero and look sound by
    // themselves; the 5 % margin leaves room for them.
    EXPECT_GE(found[Fault::Shadow].first, 0.95 * found[Fault::Shadow].second);
    EXPECT_GE(found[Fault::Spike].first, 0.90 * found[Fault::Spike].second);
    // False alarms: 9600 samples less 3 x 96 faults leave 9312, so at most 9 may be named.
    EXPECT_LE(found[Fault::None].first, 0.001 * found[Fault::None].second);
    // Guards the checks above, which would pass with nothing injected because 0 >= 0 holds. Here
    // 96 are expected.
    EXPECT_GT(found[Fault::FringeOrder].second, 90);

    const double reference = SceneError(clean, scene);
    const double spoiled = SceneError(faulty, scene);
    const double repaired = SceneError(cleaned, scene);
    // The faults spoil the table many times over; the cleaned files give it back.
    EXPECT_GT(spoiled, 3.0 * reference);
    // Up to 10 % worse than fault-free is accepted, since the dropped samples are missing from the
    // fit.
    EXPECT_LE(repaired, 1.1 * reference) << "fault-free " << reference << " mm";

    // Fault-free files: almost nothing changes, and the table neither.
    ProcessResult again = Screen(clean, rescreened, dir.File("clean.json"));
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // The division is between integers, so the limit is 9 named samples of 9600.
    EXPECT_LE(Named(testsupport::ReadFile(dir.File("clean.json"))).size(), 9600u / 1000u);
    const double rescreenedError = SceneError(rescreened, scene);
    // The difference counts both ways: a table that came out more than 2 % better would also show
    // that screening had changed sound data.
    EXPECT_LT(std::fabs(rescreenedError - reference), 0.02 * reference);
    // The figures are printed on passing runs too, so that a drift towards the limits can be seen
    // before a check fails.
    std::printf(
        "scene rms: fault-free %.5f mm, with faults %.5f mm (%.1fx), cleaned %.5f mm "
        "(%.4fx), fault-free screened %.5f mm (%.4fx); named: %d/%d fringe-order, %d/%d "
        "shadow, %d/%d spikes above 1 rad, %d/%d fault-free\n",
        reference, spoiled, spoiled / reference, repaired, repaired / reference, rescreenedError,
        rescreenedError / reference, found[Fault::FringeOrder].first,
        found[Fault::FringeOrder].second, found[Fault::Shadow].first, found[Fault::Shadow].second,
        found[Fault::Spike].first, found[Fault::Spike].second, found[Fault::None].first,
        found[Fault::None].second);
}

}  // namespace
