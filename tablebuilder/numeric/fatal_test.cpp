// The fatal exit: three lines on the standard error stream, nothing on the
// standard output, exit status 1.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "testsupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define NUMERIC_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUMERIC_UNDER_ASAN 1
#endif
#endif
#ifndef NUMERIC_UNDER_ASAN
#define NUMERIC_UNDER_ASAN 0
#endif

namespace {

std::string FatalOutput(const std::string& message) {
    return "Numeric toolkit run-time error...\n" + message + "\n...now exiting to system...\n";
}

// How the child is kept short of memory.
enum class Limit {
    kNone,     // the request is larger than any address space
    kLowered,  // a lowered limit in the child
};

// logDir receives the sanitizer's own warnings, which would otherwise be mixed
// into the standard error stream that is being checked.
testsupport::ProcessOptions ChildOptions(Limit limit, const testsupport::TempDir& logDir) {
    testsupport::ProcessOptions options;
    if (NUMERIC_UNDER_ASAN) {
        // The sanitizer reserves far more address space than any limit we could
        // set, so it is its own allocator that is told to refuse large requests
        // and to return null for them like malloc does.  Leak checking is off:
        // the fatal exit deliberately releases nothing.
        std::string asan =
            "allocator_may_return_null=1:detect_leaks=0:log_path=" + logDir.File("asan");
        if (limit == Limit::kLowered)
            asan += ":max_allocation_size_mb=256";
        options.env["ASAN_OPTIONS"] = asan;
    } else if (limit == Limit::kLowered) {
        options.addressSpaceLimit = 512L << 20;
    }
    return options;
}

struct FatalCase {
    const char* name;
    std::vector<std::string> args;
    Limit limit;
    const char* message;
};

TEST(NumericFatal, FailuresEndTheProcessWithTheThreeLines) {
    const FatalCase cases[] = {
        {"ivector",
         {"ivector", std::to_string(INT_MAX)},
         Limit::kLowered,
         "allocation failure in ivector()"},
        {"dvector",
         {"dvector", std::to_string(INT_MAX)},
         Limit::kLowered,
         "allocation failure in dvector()"},
        {"matrix rows",
         {"matrix", std::to_string(INT_MAX), "1"},
         Limit::kLowered,
         "allocation failure 1 in matrix()"},
        // 2.4 GB: beyond the lowered limit, and beyond the 2 GB address space of a
        // 32-bit Windows process where no limit is enforced (as under Wine).
        {"matrix data",
         {"matrix", "1", "300000000"},
         Limit::kLowered,
         "allocation failure 2 in matrix()"},
        // 2^20 rows of 2^31 - 1 doubles: no address space holds the data block.
        {"matrix data beyond any address space",
         {"matrix", "1048576", std::to_string(INT_MAX)},
         Limit::kNone,
         "allocation failure 2 in matrix()"},
        {"no convergence",
         {"nan-matrix", "3"},
         Limit::kNone,
         "no convergence in 30 dsvdcmp iterations"},
        {"any message", {"message", "something went wrong"}, Limit::kNone, "something went wrong"},
    };
    testsupport::TempDir logDir;
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{NUMERIC_FATAL_CHILD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const testsupport::ProcessResult result =
            testsupport::Run(argv, ChildOptions(c.limit, logDir));
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, FatalOutput(c.message));
        EXPECT_EQ(result.out, "");
    }
}

TEST(NumericFatal, ChildRunsNormallyWithinTheLimit) {
    // The same child with small requests returns: the limits above are what
    // makes the allocations fail.
    testsupport::TempDir logDir;
    for (Limit limit : {Limit::kNone, Limit::kLowered}) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"dvector", "1000"},
                                                     {"ivector", "1000"},
                                                     {"matrix", "30", "40"}}) {
            std::vector<std::string> argv{NUMERIC_FATAL_CHILD};
            argv.insert(argv.end(), args.begin(), args.end());
            const testsupport::ProcessResult result =
                testsupport::Run(argv, ChildOptions(limit, logDir));
            EXPECT_EQ(result.exitCode, 0) << args[0];
            EXPECT_EQ(result.out, "returned\n") << args[0];
            EXPECT_EQ(result.err, "") << args[0];
        }
    }
}

}  // namespace
