// The stand-in runtime called in-process: record checks, component calls,
// figures and path splitting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "launcher.h"
#include "launchertest.h"
#include "mclmcrrt.h"
#include "testsupport.h"

namespace {

// Calls the runtime's functions directly in the test process. The Runtime fixture starts the
// application, prepares a changeable copy of the launcher's record and shuts everything down
// again; Create() then opens an instance whose text goes to CaptureError and CapturePrint. Those
// two append to the shared strings below, so a test that looks for one particular message clears
// them before the call. Tests outside the fixture cover calls made before the runtime is started,
// mclRunMain, and separatePathName, which needs no runtime at all.
std::string errors;
std::string prints;

// Appends, so a message delivered in several calls can still be searched as one string. The result
// is the number of characters taken.
int CaptureError(const char* text) {
    errors += text;
    return static_cast<int>(std::strlen(text));
}

int CapturePrint(const char* text) {
    prints += text;
    return static_cast<int>(std::strlen(text));
}

// The built-in record carries no session key, so the fixture supplies one of the accepted form:
// 256 upper-case hex digits, C being one of them.
const std::string kSessionKey(256, 'C');

class Runtime : public testing::Test {
  protected:
    void SetUp() override {
        errors.clear();
        prints.clear();
        // The application has to be started first: mclmcrInitialize fails without it, as
        // InstancesNeedTheRuntime shows.
        ASSERT_TRUE(mclInitializeApplication(nullptr, 0));
        ASSERT_TRUE(mclmcrInitialize());
        // Copies the struct, so tests can change fields without touching the global record. The
        // strings and lists behind its pointers are still shared with it.
        record_ = ComponentRecord;
        record_.sessionKey = kSessionKey.c_str();
        path_ = install_.Folder();
        // Points into path_, which must therefore stay unchanged while the record is in use.
        record_.componentPath = &path_[0];
    }
    void TearDown() override {
        // A test that ended its own instance leaves a null handle, and nothing is left to end
        // here. An open instance goes before the application it belongs to.
        if (instance_ != nullptr) {
            EXPECT_TRUE(mclTerminateInstance(&instance_));
        }
        mclTerminateApplication();
    }
    // Returns the outcome without asserting it, because some tests expect a refusal.
    bool Create() {
        return mclInitializeComponentInstance(&instance_, &record_, MCL_STANDALONE_INSTANCE, 0, 0,
                                              CaptureError, CapturePrint);
    }

    // Kept as a member because the record's component path names its folder for the whole test.
    launchertest::Installation install_;
    std::string path_;
    mclComponentRecord record_;
    HMCRINSTANCE instance_ = nullptr;
};

TEST_F(Runtime, AcceptsTheLaunchersRecord) {
    ASSERT_TRUE(Create()) << errors;
    EXPECT_NE(instance_, nullptr);
    EXPECT_EQ(errors, "");
    EXPECT_STREQ(mclComponentPath(), path_.c_str());
    EXPECT_TRUE(mclTerminateInstance(&instance_));
    // Ending an instance also clears the caller's handle, which TearDown relies on.
    EXPECT_EQ(instance_, nullptr);
    EXPECT_EQ(mclComponentPath(), nullptr);
}

// One way to spoil a valid record. The damage function changes the fixture's record in place, and
// the test restores it afterwards.
struct RecordFault {
    const char* name;
    std::function<void(mclComponentRecord&)> damage;
    const char* expect;  // part of the reported reason
};

TEST_F(Runtime, RefusesABadRecord) {
    // These are static so that the lambdas below can use them without a capture, and so that the
    // pointers put into the record stay valid.
    static const char* const kEmptyPath[] = {"Torvane/", nullptr};
    static const char* const kOtherFirst[] = {"toolbox/local/"};
    static std::string lowerKey;
    // Assigned apart from the declaration, so a repeated run in the same process starts from the
    // real key again.
    lowerKey = ComponentRecord.publicKey;
    for (char& c : lowerKey)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static std::string otherOid = ComponentRecord.publicKey;
    otherOid[2 * 17 + 1] = otherOid[2 * 17 + 1] == '1' ? '5' : '1';  // last byte of the OID
    static std::string smallModulus = ComponentRecord.publicKey;
    smallModulus.replace(2 * 29, 2, "7F");  // first modulus byte: a 1016-bit number
    // One digit short, but otherwise well formed, so the length alone can be the reason for
    // refusal.
    static const std::string shortSession(255, 'C');
    // The right length with lower-case digits, so the case alone can be the reason.
    static const std::string lowerSession(256, 'c');
    // Each entry spoils one aspect of the record. "Other" still meets a path that starts with
    // "Torvane/", which is why it shares its message with the wrong first path entry.
    const std::vector<RecordFault> faults = {
        {"other name", [](auto& r) { r.componentName = "Other"; }, "does not begin with"},
        {"no name", [](auto& r) { r.componentName = ""; }, "component name"},
        {"name with path", [](auto& r) { r.componentName = "../Torvane"; }, "component name"},
        {"no public key", [](auto& r) { r.publicKey = nullptr; }, "public key is missing"},
        {"short public key", [](auto& r) { r.publicKey = "30819D"; }, "public key is not"},
        {"lower-case public key", [](auto& r) { r.publicKey = lowerKey.c_str(); },
         "public key is not"},
        {"not RSA", [](auto& r) { r.publicKey = otherOid.c_str(); }, "public key is not"},
        {"not 1024 bits", [](auto& r) { r.publicKey = smallModulus.c_str(); }, "public key is not"},
        {"no session key", [](auto& r) { r.sessionKey = nullptr; }, "session key is missing"},
        {"short session key", [](auto& r) { r.sessionKey = shortSession.c_str(); },
         "session key is not"},
        {"lower-case session key", [](auto& r) { r.sessionKey = lowerSession.c_str(); },
         "session key is not"},
        {"path count too high",
         [](auto& r) {
             r.matlabPath = const_cast<const char**>(kEmptyPath);
             // The table has one real entry and then a null, so a count of 2 reaches the null. The
             // message counts entries from 1.
             r.matlabPathCount = 2;
         },
         "MATLAB path entry 2 is missing"},
        {"negative count", [](auto& r) { r.classPathCount = -1; }, "negative count"},
        {"missing list",
         [](auto& r) {
             r.reservedList2 = nullptr;
             // The count goes up with the null pointer, so that the list claims an entry that it
             // cannot deliver.
             r.reservedCount2 = 1;
         },
         "reserved list 2 is missing"},
        {"other first path entry",
         [](auto& r) {
             r.matlabPath = const_cast<const char**>(kOtherFirst);
             r.matlabPathCount = 1;
         },
         "does not begin with"},
        {"no path entries", [](auto& r) { r.matlabPathCount = 0; }, "does not begin with"},
        {"bad preferences", [](auto& r) { r.preferencesDirectory = "Torvane_1234"; },
         "preferences directory"},
        {"no component path", [](auto& r) { r.componentPath = nullptr; },
         "component path is not set"},
    };
    for (const RecordFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Saved before the damage and put back at the end of the pass, so that faults do not add
        // up.
        mclComponentRecord good = record_;
        fault.damage(record_);
        // Without this, the search below could match the message of an earlier fault.
        errors.clear();
        EXPECT_FALSE(Create());
        EXPECT_EQ(instance_, nullptr);
        EXPECT_NE(errors.find(fault.expect), std::string::npos) << errors;
        // A refusal must not print the session key. The 255-digit key consists of the same
        // character, so this would catch it as well.
        EXPECT_EQ(errors.find(kSessionKey.substr(0, 16)), std::string::npos);
        record_ = good;
    }
    // The restored record is accepted, which shows that the refusals came from the damage and left
    // the runtime usable.
    EXPECT_TRUE(Create()) << errors;
}

TEST_F(Runtime, RefusesOtherInstanceKinds) {
    // The accepted kind is the one that Create() passes; the call after the loop keeps that kind
    // and varies the next argument.
    for (int kind : {0, 2}) {
        EXPECT_FALSE(mclInitializeComponentInstance(&instance_, &record_, kind, 0, 0, CaptureError,
                                                    CapturePrint));
    }
    EXPECT_FALSE(mclInitializeComponentInstance(&instance_, &record_, MCL_STANDALONE_INSTANCE, 1, 0,
                                                CaptureError, CapturePrint));
    EXPECT_EQ(instance_, nullptr);
}

// Does not use the fixture, because the fixture would start the runtime.
TEST(RuntimeLifecycle, InstancesNeedTheRuntime) {
    mclComponentRecord record = ComponentRecord;
    HMCRINSTANCE instance = nullptr;
    errors.clear();
    EXPECT_FALSE(mclmcrInitialize());  // not started
    EXPECT_FALSE(mclInitializeComponentInstance(&instance, &record, MCL_STANDALONE_INSTANCE, 0, 0,
                                                CaptureError, CapturePrint));
    // The record has no session key here either, yet the reason given is the state of the runtime.
    EXPECT_NE(errors.find("not ready"), std::string::npos);
    // Zero is the result for a figure that could not be opened; real figure numbers are positive.
    EXPECT_EQ(mclOpenFigure("early", nullptr, nullptr), 0);
    EXPECT_FALSE(mclTerminateApplication());
    // Claims one option but passes a null list.
    EXPECT_FALSE(mclInitializeApplication(nullptr, 1));
}

// In this process the component is the one beside the test program: Torvane's
// own console component, whatever the record's component path says.
TEST_F(Runtime, MainCallsTheNamedFunctionWithTheCommandLine) {
    ASSERT_TRUE(Create()) << errors;
    const char* help[] = {"prog", "help"};
    EXPECT_EQ(mclMain(instance_, 2, help, "Torvane", 0), 0) << errors;
    // rfind with position 0 tests for a prefix: it can match at the start or not at all.
    EXPECT_EQ(prints.rfind("usage: Torvane", 0), 0u) << prints;
    const char* unknown[] = {"prog", "one", "two"};
    errors.clear();
    // The 2 is the component's own result, handed through unchanged. The calls below that fail
    // before the function runs give 1.
    EXPECT_EQ(mclMain(instance_, 3, unknown, "Torvane", 0), 2);
    EXPECT_NE(errors.find("unknown command \"one\""), std::string::npos) << errors;

    errors.clear();
    EXPECT_EQ(mclMain(instance_, 3, unknown, "Missing", 0), 1);
    EXPECT_NE(errors.find("has no main function Missing"), std::string::npos) << errors;
    errors.clear();
    // The last argument is the number of results wanted, and a main function accepts only 0.
    EXPECT_EQ(mclMain(instance_, 3, unknown, "Torvane", 1), 1);
    EXPECT_NE(errors.find("returns no results"), std::string::npos) << errors;
    EXPECT_EQ(mclMain(nullptr, 3, unknown, "Torvane", 0), 1);
}

// Mixes the argument count with the first digit of argv[1], so one number shows that both arrived:
// 2 and "4" give 2 * 10 + 4 = 24. Needs at least two arguments.
int RunMainProbe(int argc, const char** argv) {
    return argc * 10 + (argv[1][0] - '0');
}

TEST(RuntimeLifecycle, RunMainRunsTheFunction) {
    const char* argv[] = {"prog", "4"};
    EXPECT_EQ(mclRunMain(RunMainProbe, 2, argv), 24);
}

// Atomic, so the count is right whichever thread the runtime calls the close function on.
std::atomic<int> closedCount{0};
// The context must point to an int that is still alive when the figure closes.
void CountClose(int, void* context) {
    ++closedCount;
    *static_cast<int*>(context) = 1;
}

TEST_F(Runtime, WaitReturnsAfterTheLastFigureHasClosed) {
    ASSERT_TRUE(Create()) << errors;
    closedCount = 0;
    int firstClosed = 0, secondClosed = 0;
    const int first = mclOpenFigure("first", CountClose, &firstClosed);
    const int second = mclOpenFigure("second", CountClose, &secondClosed);
    ASSERT_GT(first, 0);
    ASSERT_NE(first, second);
    EXPECT_EQ(mclOpenFigureCount(), 2);
    EXPECT_TRUE(mclCloseFigure(first));
    // mclCloseFigure runs the close function before it returns.
    EXPECT_EQ(firstClosed, 1);
    // A number whose figure has closed is refused, both for closing again and for a timed close.
    EXPECT_FALSE(mclCloseFigure(first));
    EXPECT_FALSE(mclCloseFigureAfter(first, 0));
    // The delay keeps the second figure open for a moment, so that the wait below has something to
    // wait for.
    EXPECT_TRUE(mclCloseFigureAfter(second, 30));
    mclWaitForFiguresToDie(nullptr);
    EXPECT_EQ(secondClosed, 1);  // its close function finished before the wait ended
    EXPECT_EQ(mclOpenFigureCount(), 0);
    // One call per figure: the refused attempts on the first did not run its close function again.
    EXPECT_EQ(closedCount, 2);
    mclWaitForFiguresToDie(instance_);  // none open: returns at once
}

TEST_F(Runtime, TerminationDiscardsOpenFiguresWithoutTheirCloseFunctions) {
    ASSERT_TRUE(Create()) << errors;
    closedCount = 0;
    int closed = 0;
    const int figure = mclOpenFigure("left open", CountClose, &closed);
    const int timed = mclOpenFigure("closes late", CountClose, &closed);
    // A minute is far longer than the test takes, so the timer is still pending when the instance
    // ends.
    ASSERT_TRUE(mclCloseFigureAfter(timed, 60000));
    EXPECT_TRUE(mclTerminateInstance(&instance_));
    EXPECT_EQ(mclOpenFigureCount(), 0);
    EXPECT_FALSE(mclCloseFigure(figure));
    EXPECT_EQ(closedCount, 0);
    // The handle is null by now, and ending it again is refused.
    EXPECT_FALSE(mclTerminateInstance(&instance_));
}

TEST(SeparatePathName, GivesTheDirectoryPart) {
    // All separators directly before the file name are dropped, but runs further left stay:
    // "a//b///Torvane" gives "a//b". A root keeps its separator, since without it the result would
    // be empty or name something else.
    const struct {
        const char* path;
        const char* expect;
    } cases[] = {
        {"/opt/calib/bin/Torvane", "/opt/calib/bin"},
        {"bin/Torvane", "bin"},
        {"./Torvane", "."},
        {"../Torvane", ".."},
        {"/Torvane", "/"},
        {"a//b///Torvane", "a//b"},
        {"dir/", "dir"},
#if defined(_WIN32)
        {"C:\\calib\\bin\\Torvane.exe", "C:\\calib\\bin"},
        {"C:\\calib/bin\\\\Torvane.exe", "C:\\calib/bin"},
        {"C:\\Torvane.exe", "C:\\"},
        {"C:/Torvane.exe", "C:/"},
        {"C:\\\\Torvane.exe", "C:\\"},
        {"C:dir\\Torvane.exe", "C:dir"},
        {"\\\\server\\share\\Torvane.exe", "\\\\server\\share"},
#endif
    };
    for (const auto& c : cases) {
        char buffer[521];
        EXPECT_TRUE(separatePathName(c.path, buffer, sizeof buffer)) << c.path;
        EXPECT_STREQ(buffer, c.expect) << c.path;
    }
}

TEST(SeparatePathName, BareNameGivesTheRunningProgramsDirectory) {
    char buffer[521];
    ASSERT_TRUE(separatePathName("Torvane", buffer, sizeof buffer));
    // With no separator in the name there is no directory part to return, so the answer comes from
    // the running process.
    const std::string expect = launchertest::RunningProgramDirectory();
    EXPECT_EQ(buffer, expect);
}

TEST(SeparatePathName, StaysWithinTheBuffer) {
    char buffer[8];
    // Filled with x, so that a missing terminating NUL would show up in the comparison.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_TRUE(separatePathName("1234567/f", buffer, 8));  // 7 characters and the NUL
    EXPECT_STREQ(buffer, "1234567");
    std::memset(buffer, 'x', sizeof buffer);
    // Eight characters and the NUL need nine bytes. The call fails and leaves an empty string, not
    // a shortened path that could name another directory.
    EXPECT_FALSE(separatePathName("12345678/f", buffer, 8));
    EXPECT_STREQ(buffer, "");
    // With a size of 0 there is not even room for the NUL.
    EXPECT_FALSE(separatePathName("a/b", buffer, 0));
}

}  // namespace
