// The NumPy reader of the coefficient file, on files that the C++ writer made,
// and on the same hostile files that coftool refuses.  (The Octave reader's
// tests are in tests/octave.)
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "fixtures.h"
#include "testsupport.h"

namespace {

using testsupport::ProcessResult;

using testsupport::TempDir;

// An absolute path, so the interpreter that HaveNumPy probes is the same one the tests run,
// whatever PATH holds.
const char kPython[] = "/usr/bin/python3";

// Judged by the child's exit status: Python ends with a nonzero status when the import raises.
bool HaveNumPy() {
    return testsupport::Run({kPython, "-c", "import numpy"}).exitCode == 0;
}

// Lets "import cof" find the module in the source tree. Without the second variable Python would
// leave a __pycache__ directory there.
testsupport::ProcessOptions PythonPath() {
    testsupport::ProcessOptions options;
    options.env["PYTHONPATH"] = testsupport::SourceDir() + "/tools/python";
    options.env["PYTHONDONTWRITEBYTECODE"] = "1";
    return options;
}

TEST(PythonReader, ReadsWhatTheWriterWroteAndAgreesWithApply) {
    REQUIRE_TOOL(HaveNumPy(), "/usr/bin/python3 with NumPy");
    TempDir dir;
    // Three different sizes, so that swapped axes show up in the shape (3, 4, 5) and in the order
    // of the values.
    const int order = 3, w = 5, h = 4;
    coftest::ExactTable t = coftest::MakeExactTable(order, w, h);
    coftest::WriteExactCof(dir.File("t.cof"), t);
    std::vector<double> phases = coftest::ExactPhases(w, h);
    coftest::WriteNpy(dir.File("phase.npy"), {h, w}, phases);
    ASSERT_EQ(testsupport::Run({coftest::Coftool(), "apply", dir.File("t.cof"),
                                dir.File("phase.npy"), dir.File("h.npy")})
                  .exitCode,
              0);
    // The script prints three lines: type, shape and header; the coefficients in row-major order;
    // and the largest difference between its own heights and those coftool wrote to h.npy.
    ProcessResult r =
        testsupport::Run({kPython, "-c",
                          "import sys, numpy as np, cof\n"
                          "m, hdr = cof.read(sys.argv[1], with_header=True)\n"
                          "print(m.dtype, m.shape, hdr.matrix_count, hdr.width, hdr.height)\n"
                          "print(' '.join(repr(float(v)) for v in m.ravel()))\n"
                          "z = cof.apply(m, np.load(sys.argv[2]))\n"
                          "print(float(np.max(np.abs(z - np.load(sys.argv[3])))))\n",
                          dir.File("t.cof"), dir.File("phase.npy"), dir.File("h.npy")},
                         PythonPath());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines = coftest::Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "float32 (3, 4, 5) 3 5 4");
    // repr of a Python float reads back as the same double, and float32 widens to double without
    // loss, so the values can be compared exactly.
    std::vector<double> values = coftest::Numbers(lines[1]);
    ASSERT_EQ(values.size(), t.values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(values[i], t.values[i]) << i;
    // No tolerance: both evaluations must give equal heights at every pixel. A NaN in either would
    // make the maximum print as nan and fail here too.
    EXPECT_EQ(lines[2], "0.0");
}

// One interpreter run takes all the files and prints one line for each, in argument order. Only
// CofError is caught, so any other exception ends the script with a nonzero status and fails the
// exit code check.
TEST(PythonReader, RefusesTheHostileFiles) {
    REQUIRE_TOOL(HaveNumPy(), "/usr/bin/python3 with NumPy");
    TempDir dir;
    std::vector<coftest::HostileCase> cases = coftest::HostileFiles();
    std::vector<std::string> args = {kPython, "-c",
                                     "import sys, cof\n"
                                     "for name in sys.argv[1:]:\n"
                                     "    try:\n"
                                     "        cof.read(name)\n"
                                     "        print('accepted')\n"
                                     "    except cof.CofError as e:\n"
                                     "        print(e)\n"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string path = dir.File("bad" + std::to_string(i) + ".cof");
        testsupport::WriteFile(path, cases[i].bytes);
        args.push_back(path);
    }
    ProcessResult r = testsupport::Run(args, PythonPath());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines = coftest::Lines(r.out);
    // Guards the indexing below. It also catches a message that spans several lines, which would
    // pair later lines with the wrong case.
    ASSERT_EQ(lines.size(), cases.size()) << r.out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_NE(lines[i].find(cases[i].message), std::string::npos)
            << cases[i].name << ": " << lines[i];
    }
}

}  // namespace
