// What the Windows build relies on beyond the shared tests: the process runner,
// binary and text file modes, SSE2 arithmetic, the plug-ins' single export and
// the table builder's files as Windows writes them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lowio.h"
#include "mexcall.h"
#include "testsupport.h"

namespace {

using testsupport::BinDir;
using testsupport::MexDir;
using testsupport::ProcessOptions;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string ArgEcho() {
    return BinDir() + "/argecho.exe";
}

TEST(ProcessRunner, PassesEveryArgumentUnchanged) {
    // Windows hands a child one command line that the child's runtime splits again, so these are
    // the cases where quoting matters. A quoted argument ending in a backslash, such as C:\dir
    // with space\, needs that backslash doubled, or it would escape the closing quote. The empty
    // string must survive as an argument of its own, and %PATH% must arrive unexpanded.
    const std::vector<std::string> args = {
        "plain",         "with space",           "",
        "quote\"inside", "trailing\\",           "back\\\\slash \"q\"",
        "tab\there",     "C:\\dir with space\\", "\\\\server\\share",
        "%PATH%",
    };
    std::vector<std::string> argv = {ArgEcho()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testsupport::Run(argv);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string expected;
    for (const auto& a : args)
        expected += "[" + a + "]\n";
    // Only the front of the output is compared, because argecho goes on to print its working
    // folder after the arguments.
    EXPECT_EQ(result.out.substr(0, expected.size()), expected);
}

TEST(ProcessRunner, SetsEnvironmentFolderInputAndStatus) {
    TempDir dir;
    ProcessOptions options;
    options.workingDirectory = dir.Path();
    // ARGECHO_SHOW makes the child print the variable it names. The value of CALIB_PROBE holds a
    // space and a second equals sign, so it arrives whole only if the name ends at the first one.
    options.env = {
        {"ARGECHO_SHOW", "CALIB_PROBE"}, {"CALIB_PROBE", "a b=c"}, {"ARGECHO_EXIT", "3"}};
    options.input = "line one\nline two\n";
    auto result = testsupport::Run({ArgEcho()}, options);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.err, "to stderr");
    // The child prints the folder as Windows spells it, so the path is brought to its canonical
    // form before the comparison.
    std::string cwd = std::filesystem::canonical(dir.Path()).string();
    EXPECT_EQ(result.out, "CALIB_PROBE=a b=c\ncwd=" + cwd + "\nline one\nline two\n");
}

TEST(ProcessRunner, ReplacesVariablesWhateverTheirCase) {
    SetEnvironmentVariableA("CALIB_CASE_PROBE", "old");
    ProcessOptions options;
    // Windows ignores case in variable names, but the keys of a std::map differ by case. The
    // lower-case entry must therefore replace the inherited CALIB_CASE_PROBE instead of standing
    // beside it, where the child could still find "old".
    options.env = {{"ARGECHO_SHOW", "CALIB_CASE_PROBE"}, {"calib_case_probe", "new"}};
    auto result = testsupport::Run({ArgEcho()}, options);
    // A null value deletes the variable, so that children of later tests do not inherit it.
    SetEnvironmentVariableA("CALIB_CASE_PROBE", nullptr);
    EXPECT_NE(result.out.find("CALIB_CASE_PROBE=new\n"), std::string::npos) << result.out;
}

TEST(ProcessRunner, CopesWithLargeOutputOnBothStreams) {
    // More than a pipe holds, so that reading one stream at a time would stall.
    std::string input(3 << 20, 'x');
    ProcessOptions options;
    // The child echoes the input while it is still reading it. The runner has to feed and drain at
    // the same time: if it wrote all 3,145,728 bytes first, the child would block on a full output
    // pipe and stop reading.
    options.input = input;
    auto result = testsupport::Run({ArgEcho()}, options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "to stderr");
    const std::string& out = result.out;
    ASSERT_GE(out.size(), input.size());
    // The echoed input is the tail of the output, after the cwd line. Comparing inside EXPECT_TRUE
    // keeps a failure from printing two strings of three megabytes.
    EXPECT_TRUE(out.compare(out.size() - input.size(), input.size(), input) == 0);
}

TEST(ProcessRunner, StartsProgramsNamedWithoutTheirExtension) {
    // Tests name programs as on the other platforms: BinDir() + "/name".
    auto result = testsupport::Run({BinDir() + "/argecho", "x"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.substr(0, 4), "[x]\n");
}

TEST(ProcessRunner, ReportsAProgramThatCannotStart) {
    // A program of the build machine: Wine would start it, Windows cannot.
    const std::string unixProgram = "Z:/bin/true";
    for (const std::string& program : {BinDir() + "/no-such-program.exe", unixProgram}) {
        auto result = testsupport::Run({program});
        // A program that cannot be started is reported through the result, as exit status 127 with
        // its name in the error text.
        EXPECT_EQ(result.exitCode, 127) << program;
        EXPECT_NE(result.err.find(program), std::string::npos) << result.err;
    }
}

TEST(LowLevelFiles, AreBinaryWithoutLineEndTranslation) {
    TempDir dir;
    const std::string path = dir.File("raw.bin");
    // Line ends in both conventions and the character that ends a text-mode read.
    const std::string bytes(
        "a\nb\r\nc\x1a"
        "d\r",
        8);
    int fd = lowio::OpenWrite(path.c_str(), 0x180, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lowio::Write(fd, bytes.data(), static_cast<unsigned>(bytes.size())),
              static_cast<long>(bytes.size()));
    EXPECT_EQ(lowio::Close(fd), 0);
    // Text mode would put a CR before each of the two LFs and make the file 10 bytes long instead
    // of 8.
    EXPECT_EQ(std::filesystem::file_size(path), bytes.size());

    fd = lowio::OpenRead(path.c_str());
    ASSERT_GE(fd, 0);
    char back[32] = {};
    // A text-mode read would fold the CR LF and stop at the 0x1a, returning 5 bytes.
    EXPECT_EQ(lowio::Read(fd, back, sizeof back), static_cast<long>(bytes.size()));
    EXPECT_EQ(lowio::Close(fd), 0);
    EXPECT_EQ(std::string(back, bytes.size()), bytes);
}

TEST(LowLevelFiles, OpenWriteTruncatesOnlyWhenAsked) {
    TempDir dir;
    const std::string path = dir.File("keep.bin");
    WriteFile(path, "0123456789");
    // Without truncation the two bytes written replace only the start, and the other eight digits
    // stay. With it, further down, the old contents go first and just "xy" is left.
    int fd = lowio::OpenWrite(path.c_str(), 0x180, false);
    ASSERT_GE(fd, 0);
    lowio::Write(fd, "ab", 2);
    lowio::Close(fd);
    EXPECT_EQ(ReadFile(path), "ab23456789");
    fd = lowio::OpenWrite(path.c_str(), 0x180, true);
    ASSERT_GE(fd, 0);
    lowio::Write(fd, "xy", 2);
    lowio::Close(fd);
    EXPECT_EQ(ReadFile(path), "xy");
    // The file exists by now, so CreateNew must refuse it with a negative result.
    EXPECT_LT(lowio::CreateNew(path.c_str(), 0x180), 0);
    EXPECT_LT(lowio::OpenRead(dir.File("missing.bin").c_str()), 0);
}

TEST(TextStreams, WriteCrLfAndReadLf) {
    TempDir dir;
    const std::string path = dir.File("text.txt");
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "no_img=%d\nlast\n", 2);
    std::fclose(out);
    // ReadFile returns the bytes as stored, which makes the added CRs visible; the fgets below
    // shows them folded away again.
    EXPECT_EQ(ReadFile(path), "no_img=2\r\nlast\r\n");
    FILE* in = std::fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    std::fclose(in);
    EXPECT_STREQ(line, "no_img=2\n");
}

TEST(TextStreams, PrintExponentsWithTwoDigitsAsElsewhere) {
    char text[64];
    // Older Microsoft runtimes print three exponent digits, as in 1.250000e+001. The width of 4
    // pads nothing here, since each result is already longer.
    std::snprintf(text, sizeof text, "%e %4.3e %4.3f", 12.5, 0.000123, 2.0);
    EXPECT_STREQ(text, "1.250000e+01 1.230e-04 2.000");
}

TEST(Arithmetic, RoundsEveryOperationToItsType) {
    static_assert(FLT_EVAL_METHOD == 0, "arithmetic must not use extended intermediates");
    // With x87 extended intermediates these products would stay finite.
    volatile double bigDouble = DBL_MAX;
    volatile float bigFloat = FLT_MAX;
    // The volatile operands keep the compiler from working this out beforehand. DBL_MAX * 2
    // overflows to infinity in double, and halving infinity leaves it infinite; an extended
    // register would hold the product and give DBL_MAX back.
    double d = bigDouble * 2.0 / 2.0;
    float f = bigFloat * 2.0f / 2.0f;
    EXPECT_TRUE(std::isinf(d));
    EXPECT_TRUE(std::isinf(f));
    // 1 + 2^-53 is lost in double but kept in an extended register.
    volatile double one = 1.0, tiny = std::ldexp(1.0, -53);
    // 1 + 2^-53 lies halfway between 1 and the next double, and ties go to the even neighbour, 1,
    // so the difference is 0. An extended significand has room for the small term and would leave
    // 2^-53.
    double sum = one + tiny - one;
    EXPECT_EQ(sum, 0.0);
}

// The names that a loaded library exports, read from its export directory.
std::set<std::string> ExportedNames(HMODULE module) {
    std::set<std::string> names;
    // The handle of a loaded library is its base address, and the headers give positions relative
    // to that base, so each table is found by plain addition. The module must stay loaded during
    // the walk; the names are copied into strings and outlast it.
    auto base = reinterpret_cast<const unsigned char*>(module);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // A zero address means there is no export directory; going on would read the DOS header as
    // one.
    if (dir.VirtualAddress == 0)
        return names;
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    auto nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        names.insert(reinterpret_cast<const char*>(base + nameRvas[i]));
    }
    // A function exported by ordinal alone counts in NumberOfFunctions but has no name. The extra
    // entry makes the set differ from the expected one, so such an export cannot go unnoticed.
    if (exports->NumberOfFunctions != exports->NumberOfNames)
        names.insert("(unnamed export)");
    return names;
}

TEST(Plugins, ExportOnlyMexFunction) {
    int checked = 0;
    for (const char* name : {"Pendrake", "Mirelund"}) {
        std::string path = MexDir() + "/" + name + ".mexw32";
        // A plug-in that was not built is passed over; the count at the end fails the test if none
        // was found.
        if (!testsupport::FileExists(path))
            continue;
        HMODULE module = LoadLibraryA(path.c_str());
        ASSERT_NE(module, nullptr) << path << ": error " << GetLastError();
        EXPECT_EQ(ExportedNames(module), std::set<std::string>{"mexFunction"}) << name;
        FreeLibrary(module);
        ++checked;
    }
    EXPECT_GE(checked, 1) << "no plug-in found in " << MexDir();
}

// A host error leaves the plug-in as a C++ exception thrown in the MEX library
// and caught there, unwinding through the plug-in's frames in between: that
// needs one unwinder shared by all the DLLs.
TEST(Plugins, RaiseErrorsAcrossTheLibrariesAgainAndAgain) {
    std::string error;
    mexcall::Module pendrake = mexcall::Module::LoadByName(MexDir(), "Pendrake", &error);
    ASSERT_TRUE(pendrake.IsLoaded()) << error;
    TempDir dir;
    const std::string missing = dir.File("missing.hxf");
    mexcall::ArrayPtr name(mxCreateString(missing.c_str()));
    // Each round raises two different errors, a missing file and a call without arguments.
    // Repeating them shows that the plug-in still answers correctly after an exception has passed
    // through it.
    for (int round = 0; round < 3; ++round) {
        mexcall::CallResult result = mexcall::Call(pendrake.Entry(), 2, {name.get()});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "HXF file not found: " + missing);
        result = mexcall::Call(pendrake.Entry(), 2, {});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "Syntax: [img,mask] = Pendrake(filename)\n");
    }
}

// A small calibration run of the table builder in a child host process.
TEST(TableBuilder, WritesItsLogInTextModeAndItsTableInBinary) {
    const std::string plugin = MexDir() + "/Mirelund.mexw32";
    if (!testsupport::FileExists(plugin))
        GTEST_SKIP() << "the table builder is not built";
    TempDir dir;
    const int width = 8, height = 6, planes = 3, order = 2;
    for (int k = 1; k <= planes; ++k) {
        std::string samples;
        // Every second pixel is sampled, giving 4 x 3 = 12 lines of "x y phase z" per plane. At
        // any pixel z is linear in phase: for k = 2 at x = 4, y = 2 the phase is 1.08 and z is 20.
        for (int y = 0; y < height; y += 2) {
            for (int x = 0; x < width; x += 2) {
                double z = 10.0 * k;
                double phase = 0.5 * k + 0.01 * x + 0.02 * y;
                samples += std::to_string(x) + " " + std::to_string(y) + " " +
                           std::to_string(phase) + " " + std::to_string(z) + "\n";
            }
        }
        WriteFile(dir.File("plane" + std::to_string(k) + ".txt"), samples);
    }
    ProcessOptions options;
    // The table name is relative, so the child has to run in the folder where the results are
    // looked for.
    options.workingDirectory = dir.Path();
    auto result = testsupport::Run(
        {BinDir() + "/mexrun.exe", "Mirelund", "--str", "table.cof", std::to_string(width),
         std::to_string(height), std::to_string(planes), std::to_string(order), "3"},
        options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

    std::string log = ReadFile(dir.File("table.err"));
    ASSERT_FALSE(log.empty()) << result.out;
    size_t lines = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] != '\n')
            continue;
        ++lines;
        EXPECT_TRUE(i > 0 && log[i - 1] == '\r') << "bare line feed at byte " << i;
    }
    EXPECT_EQ(lines, static_cast<size_t>(planes + 2));
    EXPECT_EQ(log.rfind("no_img=3 intp_order=3\r\n", 0), 0u) << log;
    std::string text = testsupport::ReadTextFile(dir.File("table.err"));
    // Reading as text drops one CR per line, so the sizes differ by exactly the number of lines.
    EXPECT_EQ(text.size(), log.size() - lines);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    std::string table = ReadFile(dir.File("table.cof"));
    // The header takes 4 bytes and five 4-byte integers, 24 in all; the rest is 4 * 2 * 8 * 6 =
    // 384 bytes, making 408. A text-mode write would lengthen the file for every byte equal to a
    // line feed.
    ASSERT_EQ(table.size(), 24u + 4u * order * width * height);
    EXPECT_EQ(table.substr(0, 3), "COF");
    int header[5];
    std::memcpy(header, table.data() + 4, sizeof header);
    EXPECT_EQ(header[0], 1);
    EXPECT_EQ(header[1], order);
    EXPECT_EQ(header[2], width);
    EXPECT_EQ(header[3], height);
    EXPECT_EQ(header[4], 4);
}

}  // namespace
