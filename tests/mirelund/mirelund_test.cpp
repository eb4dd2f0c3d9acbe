// Mirelund end to end: plane files in a folder, the plug-in run through mexrun,
// and its console output, run log and coefficient file checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "mirelundrun.h"
#include "testsupport.h"

namespace {

using mirelundtest::BannerLines;
using mirelundtest::CoefficientFile;
using mirelundtest::Field;
using mirelundtest::FolderNames;
using mirelundtest::GridSamples;
using mirelundtest::kBanner;
using mirelundtest::kSyntax;
using mirelundtest::MatchTranscript;
using mirelundtest::PlaneText;
using mirelundtest::ReadCoefficientFile;
using mirelundtest::ReadTextFile;
using mirelundtest::RunMirelund;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros, Clang through __has_feature. The second test
// is nested because a compiler without __has_feature could not parse a call of it within the same
// condition. The constant lets the test that limits the address space skip itself.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Plane files are numbered from 1, as Mirelund looks for them. An existing file of that name gets
// the new text, which some tests use to restore or change a plane.
void WritePlane(const TempDir& dir, int k, const std::string& text) {
    WriteFile(dir.File("plane" + std::to_string(k) + ".txt"), text);
}

// Plane k (1-based) of the usual fixture: phase base_k + x/4 + y/8 with base
// 16, 48, 96, 150, ..., height 2 + phase/2, sampled on a 4 x 4 grid 4 pixels
// apart.  Both surfaces are planes, so three-term fits represent them exactly.
void WriteLinearPlanes(const TempDir& dir, int count) {
    // Five bases, so count may be at most 5.
    const double bases[] = {16.0, 48.0, 96.0, 150.0, 200.0};
    for (int k = 1; k <= count; ++k) {
        const double base = bases[k - 1];
        // The base is captured by value and the height is computed from the same phase. For plane
        // 1 the sample at (4, 0) has phase 16 + 1 = 17 and height 2 + 8.5 = 10.5.
        const Field phase = [base](double x, double y) { return base + 0.25 * x + 0.125 * y; };
        WritePlane(
            dir, k,
            PlaneText(GridSamples(
                phase, [&](double x, double y) { return 2.0 + 0.5 * phase(x, y); }, 4, 4, 4.0)));
    }
}

// The first list is taken by value and returned with the second behind it, so calls can be nested
// to build up a transcript in the order in which the console prints it.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The three console lines of a plane whose two fits both succeed. The file name uses k and the
// fits use k - 1, so plane1.txt goes with #0. The terms apply to the phase surface; the height
// surface has 3 in each case. %N stands for a number that MatchTranscript accepts without
// comparing it.
std::vector<std::string> PlaneLines(int k, int points, int terms) {
    const std::string n = std::to_string(k - 1);
    return {"Successfully read " + std::to_string(points) + " points from file plane" +
                std::to_string(k) + ".txt",
            "Polynomial surface of order " + std::to_string(terms) + " fit to phase values #" + n +
                " with rms=%N",
            "Polynomial surface of order 3 fit to z values #" + n + " with rms=%N"};
}

// The console lines of the last stage, from the pixel fits to the writing of the table. The order
// appears in two of them and has to be the value after truncation, so 1 for an argument of 1.9.
std::vector<std::string> CalculationLines(int order, const std::string& cof) {
    const std::string o = std::to_string(order);
    return {"Performing calibration of order " + o + " in all image pixels - please be patient...",
            "Coefficient matrices fit to polynomial of order " + o +
                " with avg chisq=%N (min:%N,max:%N)",
            "Writing coefficients to file: " + cof};
}

TEST(Mirelund, AnyOtherArgumentCountPrintsTheSyntaxOnly) {
    // Lists of 0, 1, 5 and 7 arguments, around the six that a build takes.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"surfaces.cof"},
        {"surfaces.cof", "8", "6", "3", "2"},
        {"surfaces.cof", "8", "6", "3", "2", "3", "1"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        TempDir dir;
        WriteLinearPlanes(dir, 3);
        const auto result = RunMirelund(dir.Path(), args);
        EXPECT_EQ(result.exitCode, 1);  // mexrun's verdict on the build
        // Compared whole: after the banner and the syntax nothing else may be printed, so none of
        // the arguments has been acted on.
        EXPECT_EQ(result.out, std::string(kBanner) + kSyntax);
        EXPECT_EQ(result.err,
                  "mexrun: Mirelund failed (mexrun's rule): the build ended before it "
                  "wrote a table: " +
                      std::string(kSyntax));
        EXPECT_EQ(FolderNames(dir.Path()).size(), 3u);  // the plane files only
    }
}

// The transcript is first matched by form, with the numbers left open. The log is then read again
// with fscanf, its numbers are printed in the console's format, and each resulting line has to
// occur in the console output. That way the two reports are compared without knowing the values
// beforehand.
TEST(Mirelund, AFullRunReportsEveryStepAndLogsTheSameValues) {
    TempDir dir;
    WriteLinearPlanes(dir, 3);
    const auto result = RunMirelund(dir.Path(), {"surfaces.cof", "12", "9", "3", "2", "3"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines =
        Concat(BannerLines(), {"Expecting 3 phase and height files. Table dimension: 12x9",
                               "Logging results to file surfaces.err"});
    // The fixture's 4 x 4 grid gives 16 points for each plane.
    for (int k = 1; k <= 3; ++k)
        lines = Concat(lines, PlaneLines(k, 16, 3));
    lines = Concat(lines, CalculationLines(2, "surfaces.cof"));
    EXPECT_EQ(MatchTranscript(result.out, lines), "");

    // The run log numbers planes from 1; the console from #0, with the same values.
    const std::string log = ReadTextFile(dir.File("surfaces.err"));
    EXPECT_EQ(
        MatchTranscript(log, {"no_img=3 intp_order=3", "prms1=%N zrms1=%N", "prms2=%N zrms2=%N",
                              "prms3=%N zrms3=%N", "order=2 err_avg=%N err_min=%N err_max=%N"}),
        "");
    std::FILE* file = std::fopen(dir.File("surfaces.err").c_str(), "r");
    ASSERT_NE(file, nullptr);
    int noImg = 0, intpOrder = 0;
    // fscanf returns the number of values it converted, so 2 means that both were found. The later
    // formats start with a blank, which skips the line break left by the line before.
    ASSERT_EQ(std::fscanf(file, "no_img=%d intp_order=%d", &noImg, &intpOrder), 2);
    for (int k = 1; k <= 3; ++k) {
        int k1 = 0, k2 = 0;
        double prms = 0, zrms = 0;
        // The plane number is read twice, from prms and from zrms, to make sure that both belong
        // to this plane.
        ASSERT_EQ(std::fscanf(file, " prms%d=%lf zrms%d=%lf", &k1, &prms, &k2, &zrms), 4);
        EXPECT_EQ(k1, k);
        EXPECT_EQ(k2, k);
        char line[200];
        // Both lines are searched for as one text, so they must follow each other directly on the
        // console, with k - 1 for the log's plane k.
        std::snprintf(line, sizeof line,
                      "Polynomial surface of order 3 fit to phase values #%d with rms=%4.3e\n"
                      "Polynomial surface of order 3 fit to z values #%d with rms=%4.3e\n",
                      k - 1, prms, k - 1, zrms);
        EXPECT_NE(result.out.find(line), std::string::npos) << line;
    }
    int order = 0;
    double avg = 0, lo = 0, hi = 0;
    ASSERT_EQ(
        std::fscanf(file, " order=%d err_avg=%lf err_min=%lf err_max=%lf", &order, &avg, &lo, &hi),
        4);
    std::fclose(file);
    char line[200];
    std::snprintf(line, sizeof line,
                  "Coefficient matrices fit to polynomial of order 2 with avg chisq=%4.3f "
                  "(min:%4.3f,max:%4.3f)\n",
                  avg, lo, hi);
    EXPECT_NE(result.out.find(line), std::string::npos) << line;

    const CoefficientFile cof = ReadCoefficientFile(dir.File("surfaces.cof"));
    ASSERT_TRUE(cof.valid);
    EXPECT_EQ(cof.version, 1);
    EXPECT_EQ(cof.count, 2);
    EXPECT_EQ(cof.width, 12);
    EXPECT_EQ(cof.height, 9);
    EXPECT_EQ(cof.elementSize, 4);
    // Two coefficients for each of 12 x 9 pixels, 216 values.
    EXPECT_EQ(cof.values.size(), 2u * 12 * 9);
    // The complete list of names, so a temporary file left in the folder would fail here.
    EXPECT_EQ(FolderNames(dir.Path()),
              (std::vector<std::string>{"plane1.txt", "plane2.txt", "plane3.txt", "surfaces.cof",
                                        "surfaces.err"}));
}

// Heights that are exactly a polynomial in the phase, on surfaces that the fits
// represent exactly: every pixel holds that polynomial in the unscaled phase.
struct ExactCase {
    const char* name;
    std::vector<double> bases;  // phase of plane k: base_k + slopeX x + slopeY y
    double slopeX, slopeY;
    // Lowest power first: {2, 0.5} means 2 + 0.5 * phase. It needs as many entries as the order,
    // because the check takes one for each coefficient matrix.
    std::vector<double> polynomial;  // height = sum p_k phase^k
    int order;
};

TEST(Mirelund, HeightsExactlyPolynomialInThePhaseAreReproducedAtEveryPixel) {
    // The quadratic and cubic cases use constant phases because their heights are then constant
    // over a plane, which the three-term height surface can represent; the square of a sloping
    // phase is no plane. In the quadratic case phase 40 gives 1 + 10 + 1600/128 = 23.5. The second
    // case fits one term more than its heights need, so its last coefficient must come out as 0.
    const ExactCase cases[] = {
        {"linear, phases varying over the image", {16, 48, 96}, 0.25, 0.125, {2, 0.5}, 2},
        {"linear in a quadratic fit", {16, 48, 96, 150}, 0.25, -0.125, {2, 0.5, 0}, 3},
        {"quadratic, constant phases", {10, 40, 70, 100}, 0, 0, {1, 0.25, 1.0 / 128}, 3},
        {"cubic, constant phases", {8, 24, 40, 56, 72}, 0, 0, {3, -0.5, 1.0 / 64, 1.0 / 4096}, 4},
    };
    const int width = 20;
    const int height = 15;
    for (const ExactCase& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        const int planes = static_cast<int>(test.bases.size());
        // The power of the phase is built up by repeated multiplication along with the sum. For
        // {2, 0.5} and phase 16 the sum goes from 2 to 2 + 8 = 10.
        auto height_of = [&](double phase) {
            double sum = 0, power = 1;
            for (double p : test.polynomial) {
                sum += p * power;
                power *= phase;
            }
            return sum;
        };
        for (int k = 1; k <= planes; ++k) {
            const double base = test.bases[static_cast<size_t>(k - 1)];
            // The base is copied into the function; the slopes are read through the case, which
            // outlives this pass.
            const Field phase = [&, base](double x, double y) {
                return base + test.slopeX * x + test.slopeY * y;
            };
            WritePlane(
                dir, k,
                PlaneText(GridSamples(
                    phase, [&](double x, double y) { return height_of(phase(x, y)); }, 5, 4, 5.0)));
        }
        const auto result =
            RunMirelund(dir.Path(), {"exact.cof", std::to_string(width), std::to_string(height),
                                     std::to_string(planes), std::to_string(test.order), "3"});
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        const CoefficientFile cof = ReadCoefficientFile(dir.File("exact.cof"));
        ASSERT_TRUE(cof.valid);
        // The count and the number of values are asserted before the loops, which index both the
        // polynomial and the table by them.
        ASSERT_EQ(cof.count, test.order);
        ASSERT_EQ(cof.values.size(), static_cast<size_t>(test.order) * width * height);
        double worst = 0;
        // Matrix k holds the coefficient of phase^k. The allowed error is relative to a scale: for
        // the 0 in the second case that is 64^-2 = 1/4096, since dividing by the coefficient
        // itself would be a division by zero.
        for (int k = 0; k < test.order; ++k) {
            // Float precision of the coefficient, or of the term's size at a phase
            // of 64 for a coefficient of 0.
            const double scale =
                std::fmax(std::fabs(test.polynomial[static_cast<size_t>(k)]), std::pow(64.0, -k));
            for (int r = 0; r < height; ++r) {
                for (int c = 0; c < width; ++c) {
                    // At takes the column before the row, the reverse of the order of the loops.
                    const double error =
                        std::fabs(cof.At(k, c, r) - test.polynomial[static_cast<size_t>(k)]) /
                        scale;
                    worst = std::fmax(worst, error);
                    // The ASSERT stops at the first pixel that is out of range; otherwise one bad
                    // matrix would give up to 300 messages.
                    ASSERT_LE(error, 4 * FLT_EPSILON) << "coefficient " << k << " at " << c << ","
                                                      << r << ": " << cof.At(k, c, r);
                }
            }
        }
        char worstText[32];
        std::snprintf(worstText, sizeof worstText, "%.3g", worst);
        // The largest relative error goes into the test report, so a loss of accuracy can be
        // followed while it is still within the limit.
        RecordProperty(test.name, worstText);
    }
}

TEST(Mirelund, NumbersAreTruncatedTowardZero) {
    // 4.9 x 3.9 pixels, -2.9 planes, order 1.9, 3.9 terms: 4 x 3, -2, 1, 3.  With no
    // planes the calculation reports its error and the file holds the header only.
    TempDir dir;
    WriteLinearPlanes(dir, 3);
    auto result = RunMirelund(dir.Path(), {"s.cof", "4.9", "3.9", "-2.9", "1.9", "3.9"});
    EXPECT_EQ(result.exitCode, 1);  // mexrun's verdict on the build
    // With -2 planes no plane is read, but the run goes on to the end and still writes a table.
    // The blank in "= nan" comes from a field four characters wide; the run log below has no such
    // padding.
    EXPECT_EQ(result.out,
              std::string(kBanner) +
                  "Expecting -2 phase and height files. Table dimension: 4x3\n"
                  "Logging results to file s.err\n"
                  "Performing calibration of order 1 in all image pixels - please be patient...\n"
                  "[Error] CalculateCoefficientMatrices: No surfaces loaded (CHeightCalibration)\n"
                  "Coefficient matrices fit to polynomial of order 1 with avg chisq= nan "
                  "(min: nan,max: nan)\n"
                  "Writing coefficients to file: s.cof\n");
    EXPECT_EQ(ReadTextFile(dir.File("s.err")),
              "no_img=-2 intp_order=3\norder=1 err_avg=nan err_min=nan err_max=nan\n");
    // The length 24 is passed because the literal contains zero bytes, and a string built from the
    // pointer alone would end at the first of them.
    EXPECT_EQ(ReadFile(dir.File("s.cof")),
              std::string("COF\0\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\4\0\0\0", 24));

    // 2.9 planes: two are read, the third file is left alone.
    result = RunMirelund(dir.Path(), {"s.cof", "4.9", "3.9", "2.9", "1.9", "3.9"});
    std::vector<std::string> lines =
        Concat(BannerLines(), {"Expecting 2 phase and height files. Table dimension: 4x3",
                               "Logging results to file s.err"});
    lines = Concat(Concat(lines, PlaneLines(1, 16, 3)), PlaneLines(2, 16, 3));
    EXPECT_EQ(MatchTranscript(result.out, Concat(lines, CalculationLines(1, "s.cof"))), "");
    const CoefficientFile cof = ReadCoefficientFile(dir.File("s.cof"));
    EXPECT_EQ(cof.count, 1);
    EXPECT_EQ(cof.width, 4);
    EXPECT_EQ(cof.height, 3);
}

// A table of width 0 has no pixel to average, and 0/0 gives a NaN whose sign depends on the
// processor. Some C libraries print it as "-nan", so the text has to be made uniform for the
// console and for the log.
TEST(Mirelund, TheAverageOverNoPixelsPrintsAsNanOnEveryPlatform) {
    TempDir dir;
    WriteLinearPlanes(dir, 2);
    const auto result = RunMirelund(dir.Path(), {"s.cof", "0", "6", "2", "2", "3"});
    EXPECT_EQ(result.exitCode, 0);
    // The search ends at "(min:" and leaves the minimum and maximum open.
    EXPECT_NE(result.out.find(" with avg chisq= nan (min:"), std::string::npos) << result.out;
    const std::string log = ReadTextFile(dir.File("s.err"));
    EXPECT_NE(log.find("\norder=2 err_avg=nan err_min="), std::string::npos) << log;
    EXPECT_EQ(ReadCoefficientFile(dir.File("s.cof")).width, 0);
}

TEST(Mirelund, AMissingPlaneFileEndsTheCallWithoutACoefficientFile) {
    TempDir dir;
    WriteLinearPlanes(dir, 2);
    // Three planes are requested and two exist. The first two are read, fitted and logged as usual
    // before the third ends the call.
    const auto result = RunMirelund(dir.Path(), {"surfaces.cof", "12", "9", "3", "2", "3"});
    EXPECT_EQ(result.exitCode, 1);  // mexrun's verdict on the build
    std::vector<std::string> lines =
        Concat(BannerLines(), {"Expecting 3 phase and height files. Table dimension: 12x9",
                               "Logging results to file surfaces.err"});
    lines = Concat(Concat(lines, PlaneLines(1, 16, 3)), PlaneLines(2, 16, 3));
    lines.push_back("Error opening file: plane3.txt");
    // The error message is the last text on the console and has no line break after it, which
    // lastLineOpen tells the matcher.
    EXPECT_EQ(MatchTranscript(result.out, lines, /*lastLineOpen=*/true), "");
    EXPECT_EQ(MatchTranscript(ReadTextFile(dir.File("surfaces.err")),
                              {"no_img=3 intp_order=3", "prms1=%N zrms1=%N", "prms2=%N zrms2=%N"}),
              "");
    // The run log stays behind with the lines of the planes that were read, but there is no
    // surfaces.cof: the table is not begun until all planes are in.
    EXPECT_EQ(FolderNames(dir.Path()),
              (std::vector<std::string>{"plane1.txt", "plane2.txt", "surfaces.err"}));
}

#if !defined(_WIN32)
TEST(Mirelund, NoFileBeyondAMissingPlaneIsOpenedWhateverTheThreads) {
    // plane3.txt is a pipe that nobody writes to: opening it would wait for
    // ever.  The call must end at the missing plane2.txt, on any number of
    // threads, without touching it; `timeout` ends a run that hangs.
    REQUIRE_TOOL(testsupport::HaveProgram("timeout"), "timeout (coreutils)");
    TempDir dir;
    WriteLinearPlanes(dir, 1);
    // Opening a pipe for reading normally blocks until somebody opens it for writing, so a thread
    // that reads ahead and tries plane 3 would hang the run.
    ASSERT_EQ(mkfifo(dir.File("plane3.txt").c_str(), 0600), 0);
    // The last entry sets the variable to an empty text; the result has to be the same as with a
    // given number of threads.
    for (const char* threads : {"1", "2", "8", ""}) {
        SCOPED_TRACE(std::string("MIRELUND_THREADS=") + threads);
        testsupport::ProcessOptions options;
        options.workingDirectory = dir.Path();
        options.env = {{"MIRELUND_THREADS", threads}};
        // timeout is the program started here, and mexrun is its argument. It hands on the exit
        // code of a command that finishes in time, so the 1 below is mexrun's own.
        const auto result = testsupport::Run({"timeout", "30", testsupport::BinDir() + "/mexrun",
                                              "Mirelund", "out.cof", "8", "6", "3", "2", "3"},
                                             options);
        ASSERT_EQ(result.exitCode, 1) << "exit code 124 is the time limit\n" << result.err;
        std::vector<std::string> lines =
            Concat(BannerLines(), {"Expecting 3 phase and height files. Table dimension: 8x6",
                                   "Logging results to file out.err"});
        lines = Concat(lines, PlaneLines(1, 16, 3));
        lines.push_back("Error opening file: plane2.txt");
        EXPECT_EQ(MatchTranscript(result.out, lines, /*lastLineOpen=*/true), "");
    }
}
#endif

#if !defined(_WIN32)
TEST(Mirelund, AFolderAPipeOrADeviceAsAPlaneIsAFileItCannotOpen) {
    // Never waiting on a pipe, never reading a device: on every thread count,
    // the call ends at that plane as at a missing one.
    REQUIRE_TOOL(testsupport::HaveProgram("timeout"), "timeout (coreutils)");
    // Three things that exist under the plane's name without being a regular file. A read of the
    // pipe could wait for a writer and one of /dev/zero would find no end, so the kind has to be
    // known before anything is read. An ASSERT inside these functions leaves just the function,
    // not the test.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> kinds = {
        {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
        {"pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
    };
    for (const auto& kind : kinds) {
        TempDir dir;
        WriteLinearPlanes(dir, 3);
        // The good plane is removed first, because mkdir, mkfifo and symlink all fail when the
        // name is taken.
        std::remove(dir.File("plane2.txt").c_str());
        kind.second(dir.File("plane2.txt"));
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(kind.first) + ", MIRELUND_THREADS=" + threads);
            testsupport::ProcessOptions options;
            options.workingDirectory = dir.Path();
            options.env = {{"MIRELUND_THREADS", threads}};
            const auto result =
                testsupport::Run({"timeout", "30", testsupport::BinDir() + "/mexrun", "Mirelund",
                                  "out.cof", "8", "6", "3", "2", "3"},
                                 options);
            // mexrun's status 1 for the failed run (124 is the time limit).
            ASSERT_EQ(result.exitCode, 1) << result.err;
            std::vector<std::string> lines =
                Concat(BannerLines(), {"Expecting 3 phase and height files. Table dimension: 8x6",
                                       "Logging results to file out.err"});
            lines = Concat(lines, PlaneLines(1, 16, 3));
            lines.push_back("Error opening file: plane2.txt");
            EXPECT_EQ(MatchTranscript(result.out, lines, /*lastLineOpen=*/true), "");
            // As with a missing plane, the call ends before the coefficient file is created.
            EXPECT_FALSE(FileExists(dir.File("out.cof")));
        }
    }
}

TEST(Mirelund, APlaneWhoseFitEndsTheProcessIsNamedFirst) {
    // One sample far beyond the others keeps the phase fit of plane 2 from
    // converging: the points line of that plane comes before the fatal lines,
    // whichever thread tried the fit first.
    TempDir dir;
    for (int k = 1; k <= 2; ++k) {
        std::string text;
        for (int i = 0; i < 60; ++i) {
            // Sample 17 of plane 2 would have x = 7 and gets -1e30 instead; the other samples lie
            // on a 10 x 6 grid. With 60 samples for 28 terms the fit is not refused for too few
            // points, so it really is tried.
            const std::string x = k == 2 && i == 17 ? "-1e30" : std::to_string(i % 10);
            text += x + " " + std::to_string(i / 10) + " " + std::to_string(10 * k + 0.1 * i) +
                    " " + std::to_string(k) + "\n";
        }
        WritePlane(dir, k, text);
    }
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("MIRELUND_THREADS=") + threads);
        testsupport::ProcessOptions options;
        options.workingDirectory = dir.Path();
        // Leak checking is off: the fatal exit deliberately releases nothing
        // (and the checker, stopping a process that exit ends while its other
        // threads wait, crashes before the output is flushed).
        options.env = {{"MIRELUND_THREADS", threads}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        const auto result = testsupport::Run(
            {testsupport::BinDir() + "/mexrun", "Mirelund", "out.cof", "10", "6", "2", "2", "28"},
            options);
        EXPECT_EQ(result.exitCode, 1);
        // The fatal lines do not say which plane was being fitted. The points line of plane 2 on
        // the console is what tells the user, so it must be out before the process ends.
        EXPECT_NE(result.out.find("Successfully read 60 points from file plane2.txt\n"),
                  std::string::npos)
            << result.out;
        // #1 is plane 2 on the console. Its fit did not finish, so no result may be printed for
        // it.
        EXPECT_EQ(result.out.find("fit to phase values #1"), std::string::npos) << result.out;
        EXPECT_NE(result.err.find("Numeric toolkit run-time error...\n"
                                  "no convergence in 30 dsvdcmp iterations\n"
                                  "...now exiting to system...\n"),
                  std::string::npos)
            << result.err;
    }
}

TEST(Mirelund, ARunLogThatIsAPlaneFileIsReadAfterItWasEmptied) {
    // out.err is plane1.txt under another name: the plane is read at its turn,
    // after the run log was opened (and emptied), so it holds no sample then.
    TempDir dir;
    WriteLinearPlanes(dir, 3);
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(std::string("MIRELUND_THREADS=") + threads);
        // The planes are written anew in each pass, since the run before has emptied plane1.txt
        // through its other name.
        WriteLinearPlanes(dir, 3);
        // On the second pass the link of the first is still there, and link() fails if the new
        // name exists.
        std::remove(dir.File("out.err").c_str());
        // A hard link: both names lead to one and the same file, so emptying out.err also empties
        // plane1.txt, though nothing in the names shows it.
        ASSERT_EQ(link(dir.File("plane1.txt").c_str(), dir.File("out.err").c_str()), 0);
        testsupport::ProcessOptions options;
        options.workingDirectory = dir.Path();
        options.env = {{"MIRELUND_THREADS", threads}};
        const auto result = testsupport::Run(
            {testsupport::BinDir() + "/mexrun", "Mirelund", "out.cof", "8", "6", "3", "2", "3"},
            options);
        EXPECT_EQ(result.exitCode, 1);  // mexrun's rule: a plane without samples
        // A plane read ahead of its turn, before the log was opened, would give 16 points here.
        // The zero has to come out with one thread and with eight.
        EXPECT_NE(result.out.find("Successfully read 0 points from file plane1.txt\n"),
                  std::string::npos)
            << result.out;
    }
}

#endif

TEST(Mirelund, PlaneFileLayoutsReadAsTheSameSamples) {
    // Each sample is x, y, phase and height. The phases follow 16 + x/4 + y/8 and the heights 10 +
    // x/8 + y/16, so (8, 8) has 19 and 11.5, and any three samples that are not on one line fix
    // the same surfaces.
    const std::string five =
        "0 0 16 10\n4 0 17 10.5\n0 4 16.5 10.25\n4 4 17.5 10.75\n8 8 19 11.5\n";
    struct Case {
        const char* name;
        std::string text;
        int points;
    };
    // The expected counts show when a sample is taken: a file that ends right after its last
    // number loses that sample and gives 4, while one that ends in a blank keeps it and gives 5. A
    // word ends the reading where it stands, so the numbers behind "end" do not become a sample.
    const Case cases[] = {
        {"one sample a line", five, 5},
        {"last line without a line break", five.substr(0, five.size() - 1), 4},
        {"CRLF line ends", "0 0 16 10\r\n4 0 17 10.5\r\n0 4 16.5 10.25\r\n4 4 17.5 10.75\r\n", 4},
        {"any layout", "0 0\n16 10 4 0 17\n10.5\n\n0 4 16.5 10.25 4 4 17.5 10.75\t8 8 19 11.5 ", 5},
        {"a non-numeric token", "0 0 16 10\n4 0 17 10.5\n0 4 16.5 10.25\nend 4 17.5 10.75\n", 3},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        WritePlane(dir, 1, test.text);
        // Three terms are requested because the shortest case has 3 samples, just enough for a
        // plane.
        const auto result = RunMirelund(dir.Path(), {"p.cof", "5", "5", "1", "1", "3"});
        std::vector<std::string> lines =
            Concat(BannerLines(), {"Expecting 1 phase and height files. Table dimension: 5x5",
                                   "Logging results to file p.err"});
        lines = Concat(Concat(lines, PlaneLines(1, test.points, 3)), CalculationLines(1, "p.cof"));
        EXPECT_EQ(MatchTranscript(result.out, lines), "");
        const CoefficientFile cof = ReadCoefficientFile(dir.File("p.cof"));
        // 5 x 5 pixels with one coefficient each; asserted because the next check indexes the
        // values.
        ASSERT_EQ(cof.values.size(), 25u);
        // Order 1 over one plane: the height surface itself, 10 + x/8 + y/16.
        EXPECT_NEAR(cof.At(0, 4, 2), 10.625f, 1e-4f);
    }
}

TEST(Mirelund, ARefusedSurfaceFitIsReportedAsNotANumberAndTheRunGoesOn) {
    TempDir dir;
    WritePlane(dir, 1, "");
    // Four samples are too few for the 6 terms of the phase surface but enough for the 3 of the
    // height surface, so one plane shows both a refused and an accepted fit. The empty plane 1 has
    // both refused.
    WritePlane(dir, 2, "0 0 16 10\n4 0 17 10.5\n0 4 16.5 10.25\n4 4 17.5 10.75\n");
    const auto result = RunMirelund(dir.Path(), {"r.cof", "3", "2", "2", "1", "6"});
    // The build finishes and writes its table, yet mexrun counts a run with unfitted surfaces as
    // failed.
    EXPECT_EQ(result.exitCode, 1);  // mexrun's verdict on the build
    std::vector<std::string> lines =
        Concat(BannerLines(),
               {"Expecting 2 phase and height files. Table dimension: 3x2",
                "Logging results to file r.err", "Successfully read 0 points from file plane1.txt",
                "Polynomial surface of order 6 fit to phase values #0 with rms= nan",
                "Warning: phase surface #0 of plane1.txt not fitted (0 points for 6 terms)",
                "Polynomial surface of order 3 fit to z values #0 with rms= nan",
                "Warning: z surface #0 of plane1.txt not fitted (0 points for 3 terms)",
                "Successfully read 4 points from file plane2.txt",
                "Polynomial surface of order 6 fit to phase values #1 with rms= nan",
                "Warning: phase surface #1 of plane2.txt not fitted (4 points for 6 terms)",
                "Polynomial surface of order 3 fit to z values #1 with rms=%N"});
    // A refused fit keeps its usual line, with nan for the rms, and adds a warning that gives the
    // points and terms. The remaining lines are those of a normal run.
    EXPECT_EQ(MatchTranscript(result.out, Concat(lines, CalculationLines(1, "r.cof"))), "");
    EXPECT_EQ(MatchTranscript(ReadTextFile(dir.File("r.err")),
                              {"no_img=2 intp_order=6", "prms1=nan zrms1=nan", "prms2=nan zrms2=%N",
                               "order=1 err_avg=%N err_min=%N err_max=%N"}),
              "");
    // The unfitted height surface counts as 0: the mean of 0 and the plane.
    const CoefficientFile cof = ReadCoefficientFile(dir.File("r.cof"));
    ASSERT_EQ(cof.values.size(), 6u);
    // With order 1 the single coefficient is the mean height over the planes. At column 2, row 1
    // plane 2 has 10 + 0.25 + 0.0625 = 10.3125, and half of that is 5.15625.
    EXPECT_NEAR(cof.At(0, 2, 1), (0.0 + 10.0 + 2 / 8.0 + 1 / 16.0) / 2, 1e-4);
}

TEST(Mirelund, ALongPathIsCutTo254CharactersAndTheRunLogNamedAfterIt) {
    struct Case {
        std::string argument;
        std::string cof;
        std::string log;
    };
    const std::string stem(250, 'p');
    // The log's name is the cut path with its last three characters replaced by "err", whatever
    // they are. "xy.calib" loses "lib" and becomes "xy.caerr", and 251 letters with "cal" behind
    // them become 251 letters with "err".
    const Case cases[] = {
        {stem + ".cof", stem + ".cof", stem + ".err"},                    // 254: used whole
        {stem + ".cof-and-more", stem + ".cof", stem + ".err"},           // cut to 254
        {std::string(251, 'q') + "calib", std::string(251, 'q') + "cal",  // "calib" cut to "cal"
         std::string(251, 'q') + "err"},
        {"xy.calib", "xy.calib", "xy.caerr"},  // no extension is looked for
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.argument.size());
        TempDir dir;
        WriteLinearPlanes(dir, 2);
        const auto result = RunMirelund(dir.Path(), {test.argument, "4", "3", "2", "2", "3"});
        // The console has to show the names after the cut, and the folder check below makes sure
        // that the files on disk have the same ones.
        EXPECT_NE(result.out.find("Logging results to file " + test.log + "\n"), std::string::npos);
        EXPECT_NE(result.out.find("Writing coefficients to file: " + test.cof + "\n"),
                  std::string::npos);
        std::vector<std::string> names = {"plane1.txt", "plane2.txt", test.cof, test.log};
        // The expected names are sorted to match the order of FolderNames, because the place of
        // the long names depends on their first letters.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(FolderNames(dir.Path()), names);
        EXPECT_EQ(ReadCoefficientFile(dir.File(test.cof)).count, 2);
    }
}

TEST(Mirelund, ArgumentsItCannotUseGiveOneLineAndNothingElse) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each row breaks one rule, apart from the one with 0 planes and order 0, which is refused for
    // its order. The 7 becomes a number and "--str 3" a text through mexrun's own token rules. 3e9
    // lies above the largest int, 2147483647, and 46341 x 46341 = 2147488281 is the first square
    // table whose pixel count does.
    const Case cases[] = {
        {{"7", "8", "6", "3", "2", "3"},
         "Argument 1 (surfaces.cof) must be a text: the path of the coefficient file"},
        {{"s.cof", "wide", "6", "3", "2", "3"},
         "Argument 2 (width) must be a number (a non-empty double array)"},
        {{"s.cof", "8", "6", "3", "2", "--str", "3"},
         "Argument 6 (intp_order) must be a number (a non-empty double array)"},
        {{"s.cof", "8", "nan", "3", "2", "3"},
         "Argument 3 (height) must be a finite number within the int range, not nan"},
        {{"s.cof", "8", "6", "3e9", "2", "3"},
         "Argument 4 (no_img) must be a finite number within the int range, not 3e+09"},
        {{"s.cof", "8", "6", "3", "-inf", "3"},
         "Argument 5 (order) must be a finite number within the int range, not -inf"},
        {{"ab", "8", "6", "3", "2", "3"},
         "The coefficient path must have at least 3 characters: \"ab\""},
        {{"--str", "", "8", "6", "3", "2", "3"},
         "The coefficient path must have at least 3 characters: \"\""},
        {{"s.cof", "-1", "6", "3", "2", "3"}, "The table dimension must not be negative: -1x6"},
        {{"s.cof", "8", "-6", "3", "2", "3"}, "The table dimension must not be negative: 8x-6"},
        {{"s.cof", "8", "6", "3", "0", "3"}, "order must be at least 1, not 0"},
        {{"s.cof", "8", "6", "0", "0", "3"}, "order must be at least 1, not 0"},
        {{"s.cof", "8", "6", "3", "2", "0"}, "intp_order must be at least 1, not 0"},
        {{"s.cof", "8", "6", "3", "4", "3"},
         "order (4) must not exceed no_img (3): each pixel's fit needs at least order planes"},
        {{"s.cof", "46341", "46341", "3", "2", "3"},
         "The table of 46341x46341 pixels is too large"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.message);
        TempDir dir;
        WriteLinearPlanes(dir, 3);
        const auto result = RunMirelund(dir.Path(), test.args);
        EXPECT_EQ(result.exitCode, 1);  // mexrun's verdict on the build
        // Compared whole: the message follows the banner directly, so the arguments are checked
        // before the "Expecting" line is printed and the run log opened.
        EXPECT_EQ(result.out, std::string(kBanner) + test.message + "\n");
        EXPECT_EQ(FolderNames(dir.Path()).size(), 3u);  // nothing written
    }
}

TEST(Mirelund, ATableThatCannotBeAllocatedIsRefusedBeforeAnythingIsRead) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers need more address space than the limit";
    TempDir dir;
    WriteLinearPlanes(dir, 3);
    testsupport::ProcessOptions options;
    // 1 GiB is 1 073 741 824 bytes. One matrix takes 900 000 000 and would stay below the limit by
    // itself, but the three together cannot.
    options.addressSpaceLimit = 1L << 30;
    // Three matrices of 15000 x 15000 floats: 2.7 GB, addressable even in 32 bits.
    const auto result =
        RunMirelund(dir.Path(), {"s.cof", "15000", "15000", "3", "3", "3"}, options);
    EXPECT_EQ(result.exitCode, 1);  // mexrun's verdict on the build
    EXPECT_EQ(result.out,
              std::string(kBanner) +
                  "Not enough memory for 3 coefficient matrices of 15000x15000 pixels\n");
    // Just the three planes are left, without a run log: the memory is requested before the log is
    // created.
    EXPECT_EQ(FolderNames(dir.Path()).size(), 3u);
}

TEST(Mirelund, ACoefficientFileThatCannotBeWrittenIsReported) {
    TempDir dir;
    WriteLinearPlanes(dir, 2);
    // A folder takes the name of the coefficient file. The run log beside it, folder.err, can
    // still be created, so the whole calculation runs and only the last step fails.
    std::filesystem::create_directory(dir.File("folder.cof"));
    auto result = RunMirelund(dir.Path(), {"folder.cof", "4", "3", "2", "2", "3"});
    std::vector<std::string> lines =
        Concat(BannerLines(), {"Expecting 2 phase and height files. Table dimension: 4x3",
                               "Logging results to file folder.err"});
    lines = Concat(Concat(lines, PlaneLines(1, 16, 3)), PlaneLines(2, 16, 3));
    lines = Concat(lines, CalculationLines(2, "folder.cof"));
    lines.push_back(
        "[Error] Error while writing to cof_file folder.cof "
        "(CHeightCalibration::SaveCoefficients)");
    EXPECT_EQ(MatchTranscript(result.out, lines), "");
    // The folder must not be replaced by the table, nor may a file be left inside it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("folder.cof")));
    EXPECT_EQ(FolderNames(dir.Path()),
              (std::vector<std::string>{"folder.cof", "folder.err", "plane1.txt", "plane2.txt"}));

    // A folder that does not exist: the run log beside the file cannot be made.
    for (const std::string path : {"missing/s.cof", "plane1.txt/s.cof"}) {
        SCOPED_TRACE(path);
        result = RunMirelund(dir.Path(), {path, "4", "3", "2", "2", "3"});
        // The log path is derived as in the plug-in: "missing/s.cof" becomes "missing/s.err". In
        // the second path a plane file stands where a folder is needed.
        const std::string log = path.substr(0, path.size() - 3) + "err";
        // The log is opened before the planes are read, so no plane line may appear. The message
        // closes the output without a line break.
        EXPECT_EQ(result.out, std::string(kBanner) +
                                  "Expecting 2 phase and height files. Table dimension: 4x3\n" +
                                  "Logging results to file " + log + "\n" +
                                  "Error writing to file: " + log);
    }
    // Still the four names of the first run: neither path has created a folder or a file.
    EXPECT_EQ(FolderNames(dir.Path()).size(), 4u);
}

TEST(Mirelund, AReadOnlyTableIsLeftAlone) {
    // Permission bits do not hold back a privileged user, so the child has to run without
    // privileges for the read-only mode to mean anything.
    REQUIRE_UNPRIVILEGED();
    TempDir dir;
    WriteLinearPlanes(dir, 3);
    WriteFile(dir.File("t.cof"), "OLD\n");
    std::filesystem::permissions(dir.File("t.cof"), std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);
    // The child needs to write in the folder to create its run log. On POSIX systems that right is
    // also enough to replace a file by renaming another over it, so the refusal has to come from
    // looking at the mode of t.cof itself.
    testsupport::GiveToUnprivileged(dir.Path());
    testsupport::ProcessOptions options;
    options.unprivileged = true;
    const auto result = RunMirelund(dir.Path(), {"t.cof", "4", "3", "3", "2", "3"}, options);
    EXPECT_EQ(result.exitCode, 1) << result.err;  // mexrun: an Error entry
    const std::string tail =
        "Writing coefficients to file: t.cof\n"
        "[Error] Error while writing to cof_file t.cof (CHeightCalibration::SaveCoefficients)\n";
    // Asserted before the subtraction below: the sizes are unsigned, and an output shorter than
    // the tail would wrap round to a huge position.
    ASSERT_GE(result.out.size(), tail.size()) << result.out;
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
    EXPECT_EQ(ReadFile(dir.File("t.cof")), "OLD\n");
    EXPECT_EQ(std::filesystem::status(dir.File("t.cof")).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                  std::filesystem::perms::others_read);
    // The run log is new and t.cof is still there; a temporary file left by the refused write
    // would show up in this list.
    EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"plane1.txt", "plane2.txt",
                                                                 "plane3.txt", "t.cof", "t.err"}));
}

TEST(Mirelund, AWriteThatFailsPartWayKeepsTheEarlierFile) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no per-process file size limit";
#endif
    TempDir dir;
    WriteLinearPlanes(dir, 2);
    testsupport::ProcessOptions limited;
    // The table needs 24 + 2 * 4 * 3000 = 24024 bytes, so the write breaks off after it has begun.
    // The run log is far shorter and not affected.
    limited.fileSizeLimit = 20000;
    // Two matrices of 60 x 50 floats: 24 024 bytes with the header.
    const std::vector<std::string> args = {"big.cof", "60", "50", "2", "2", "3"};
    const std::string error =
        "[Error] Error while writing to cof_file big.cof (CHeightCalibration::SaveCoefficients)\n";

    auto result = RunMirelund(dir.Path(), args, limited);
    EXPECT_EQ(result.exitCode, 1);  // mexrun's verdict on the build
    ASSERT_GE(result.out.size(), error.size());
    EXPECT_EQ(result.out.substr(result.out.size() - error.size()), error);
    // There was no table before this run, and the failed write must not leave a partial one under
    // its name or any other.
    EXPECT_EQ(FolderNames(dir.Path()),
              (std::vector<std::string>{"big.err", "plane1.txt", "plane2.txt"}));

    WriteFile(dir.File("big.cof"), "the calibration of yesterday");
    result = RunMirelund(dir.Path(), args, limited);
    EXPECT_EQ(result.out.substr(result.out.size() - error.size()), error);
    // The earlier table keeps its text, so new data must not go into big.cof before it is known to
    // be complete.
    EXPECT_EQ(ReadFile(dir.File("big.cof")), "the calibration of yesterday");
    // The two planes, the log and the earlier table; again no temporary file.
    EXPECT_EQ(FolderNames(dir.Path()).size(), 4u);

    // Without the limit the new table replaces it whole.
    result = RunMirelund(dir.Path(), args);
    EXPECT_EQ(result.out.find("[Error]"), std::string::npos);
    EXPECT_EQ(ReadFile(dir.File("big.cof")).size(), 24024u);
}

TEST(Mirelund, AShorterTableAndRunLogReplaceLongerFilesWhole) {
    TempDir dir;
    WriteLinearPlanes(dir, 2);
    WriteFile(dir.File("s.cof"), std::string(50000, 'x'));
    const auto result = RunMirelund(dir.Path(), {"s.cof", "4", "3", "2", "2", "3"});
    EXPECT_EQ(result.exitCode, 0);
    const std::string bytes = ReadFile(dir.File("s.cof"));
    // 24 bytes of header and two matrices of 12 floats make 120 bytes, where 50 000 stood before.
    // Writing over the old file without shortening it would keep its length.
    EXPECT_EQ(bytes.size(), 24u + 2 * 4 * 12);
    EXPECT_EQ(bytes.find('x'), std::string::npos);

    // The run log too: an older, longer one is emptied before the new lines,
    // with one thread and with several (they read planes while it is emptied).
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        // The filler is a character that the log's own lines do not contain, so a single one found
        // afterwards proves that old text was left.
        WriteFile(dir.File("s.err"), std::string(50000, '#'));
        testsupport::ProcessOptions options;
        options.env = {{"MIRELUND_THREADS", threads}};
        RunMirelund(dir.Path(), {"s.cof", "4", "3", "2", "2", "3"}, options);
        const std::string log = ReadFile(dir.File("s.err"));
        EXPECT_EQ(log.find('#'), std::string::npos);
        // The log has to begin with its first line at position 0, with nothing of the old text in
        // front.
        EXPECT_EQ(log.rfind("no_img=2 intp_order=3", 0), 0u) << log;
    }
}

}  // namespace
