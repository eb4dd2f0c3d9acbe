/*
 * Gives a test two results for the same plane files: one from Mirelund, loaded and run inside the
 * test process, and one from fitting the surfaces and driving CHeightCalibration directly.
 * WritePlanes has to come first, because the direct calculation opens the files it leaves in the
 * folder. Maps saved as .npy are brought into the row-major layout of the reference, so values can
 * be compared by index and by bits. Calls of Mirelund share one text buffer and change the current
 * folder of the process, so they must not overlap.
 */
#include "usecalrun.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <direct.h>
#define getcwd _getcwd
#define chdir _chdir
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "heightcalibration.h"
#include "npy.h"
#include "planefile.h"
#include "polynomialsurface.h"

using namespace tablebuilder;

namespace usecaltest {

void WritePlanes(const std::string& folder, const RunSize& run) {
    const testsupport::ProcessResult result =
        testsupport::Run({testsupport::BinDir() + "/planegen", "--size",
                          std::to_string(run.width) + "x" + std::to_string(run.height), "--planes",
                          std::to_string(run.planes), "--spacing", "2", "--phase-noise", "0.05",
                          "--height-noise", "0.02", "--out", folder});
    // A failed ASSERT leaves this helper but not the calling test, which goes on without plane
    // files unless it checks for a fatal failure itself.
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

namespace {

// Collect gets no context pointer, so the text gathers here; CallMirelund clears it before each
// call.
std::string printed;

void Collect(const char* text, void*) {
    printed += text;
}

}  // namespace

MirelundCall CallMirelund(const std::string& folder, int nlhs, const std::string& path,
                          const std::vector<double>& numbers) {
    MirelundCall call;
    std::string error;
    mexcall::Module module = mexcall::Module::LoadByName(testsupport::MexDir(), "Mirelund", &error);
    EXPECT_TRUE(module.IsLoaded()) << error;
    // ASSERT cannot be used in a function that returns a value, so a failed load returns here with
    // ok still false.
    if (!module.IsLoaded())
        return call;

    std::vector<mexcall::ArrayPtr> arrays;
    arrays.emplace_back(mxCreateString(path.c_str()));
    for (double number : numbers)
        arrays.emplace_back(mxCreateDoubleScalar(number));
    // These are borrowed pointers: arrays owns the values and has to stay alive until the call is
    // over.
    std::vector<const mxArray*> inputs;
    for (const mexcall::ArrayPtr& array : arrays)
        inputs.push_back(array.get());

    // The current folder belongs to the whole process, so it is saved here and restored after the
    // call; otherwise later relative paths would resolve in folder.
    char here[4096];
    EXPECT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(chdir(folder.c_str()), 0);
    printed.clear();
    mexcall::SetPrintSink(Collect, nullptr);
    mexcall::CallResult result = mexcall::Call(module.Entry(), nlhs, inputs);
    mexcall::SetPrintSink(nullptr, nullptr);
    EXPECT_EQ(chdir(here), 0);

    call.ok = result.ok;
    call.printed = printed;
    call.outputs = std::move(result.outputs);
    return call;
}

// The order is that of Mirelund's arguments after the path: the default run gives 20, 14, 5, 2, 6.
std::vector<double> Numbers(const RunSize& run) {
    return {static_cast<double>(run.width), static_cast<double>(run.height),
            static_cast<double>(run.planes), static_cast<double>(run.order),
            static_cast<double>(run.terms)};
}

Reference Calculate(const std::string& folder, const RunSize& run) {
    Reference reference;
    CHeightCalibration calibration;
    for (int k = 1; k <= run.planes; ++k) {
        const std::string name = folder + "/plane" + std::to_string(k) + ".txt";
        std::FILE* file = std::fopen(name.c_str(), "r");
        EXPECT_NE(file, nullptr) << name;
        if (file == nullptr)
            return reference;
        std::vector<planefile::PlaneSample> samples;
        planefile::ReadSamples(file, &samples);
        std::fclose(file);
        auto phase = std::make_unique<PolynomialSurface>();
        auto height = std::make_unique<PolynomialSurface>();
        for (const planefile::PlaneSample& s : samples) {
            height->AddPoint(SurfacePoint{s.x, s.y, s.height});
            phase->AddPoint(SurfacePoint{s.x, s.y, s.phase});
        }
        double rms = 0;
        EXPECT_TRUE(phase->Fit(run.terms, rms));
        // The height surface is fitted with 3 terms whatever run.terms says; that setting applies
        // to the phase surface.
        EXPECT_TRUE(height->Fit(3, rms));
        calibration.AddSurfacePair(SurfacePair{std::move(phase), std::move(height)});
    }
    // Starting from NaN makes a pixel that was not written stand out. The cast comes before the
    // product, so the multiplication is not done in int.
    reference.chiSquare.assign(static_cast<std::size_t>(run.width) * run.height,
                               std::numeric_limits<double>::quiet_NaN());
    calibration.order = run.order;
    calibration.SetChiSquareOutput(reference.chiSquare.data(), reference.chiSquare.size());
    calibration.CalculateCoefficientMatrices(run.width, run.height, &reference.average,
                                             &reference.smallest, &reference.largest);
    return reference;
}

Map ReadMap(const std::string& path) {
    Map map;
    npy::Array array;
    std::string error;
    EXPECT_TRUE(npy::Read(path, &array, &error)) << path << ": " << error;
    EXPECT_EQ(array.type, npy::DType::Float64) << path;
    EXPECT_EQ(array.shape.size(), 2u) << path;
    if (array.type != npy::DType::Float64 || array.shape.size() != 2)
        return map;
    map.rows = array.shape[0];
    map.columns = array.shape[1];
    map.values.resize(map.rows * map.columns);
    for (std::size_t r = 0; r < map.rows; ++r) {
        for (std::size_t c = 0; c < map.columns; ++c) {
            // With 3 rows and 2 columns, element (1, 1) is at 1 * 3 + 1 = 4 in Fortran order and
            // at 1 * 2 + 1 = 3 in C order.
            const std::size_t index = array.fortranOrder ? c * map.rows + r : r * map.columns + c;
            std::memcpy(&map.values[r * map.columns + c], &array.data[index * sizeof(double)],
                        sizeof(double));
        }
    }
    return map;
}

// Unlike ==, this takes a NaN as equal to a NaN with the same bits and tells 0.0 from -0.0.
bool SameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace usecaltest
