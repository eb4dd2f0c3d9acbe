#include "planeprefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "planefile.h"
#include "testsupport.h"
#include "threadcrew.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace tablebuilder;

namespace {

// Runs the test body in a fresh folder, as the entry reads plane files from the
// current one.
class PlanePrefetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder.Path());
    }
    void TearDown() override { std::filesystem::current_path(previous); }

    static std::string Name(int k) { return "plane" + std::to_string(k) + ".txt"; }

    // plane<k>.txt with 4 + k samples whose numbers depend on k and the sample.
    void WritePlane(int k) {
        std::string text;
        for (int i = 0; i < 4 + k; ++i) {
            text += std::to_string(i % 3 + k) + " " + std::to_string(i) + " 0." +
                    std::to_string(k * 7 + i) + " " + std::to_string(1.5 + 0.25 * i * i) + "\n";
        }
        testsupport::WriteFile(folder.File(Name(k)), text);
    }

    // The surfaces of plane k as the entry made them without read-ahead.
    struct Surfaces {
        PolynomialSurface phase;
        PolynomialSurface height;
        double phaseError = 0.0;
        double heightError = 0.0;
    };
    static void Fill(const std::vector<planefile::PlaneSample>& samples, Surfaces* surfaces) {
        for (const planefile::PlaneSample& s : samples) {
            surfaces->phase.AddPoint(SurfacePoint{s.x, s.y, s.phase});
            surfaces->height.AddPoint(SurfacePoint{s.x, s.y, s.height});
        }
    }
    void Direct(int k, int phaseTerms, int heightTerms, Surfaces* surfaces) {
        std::vector<planefile::PlaneSample> samples;
        std::FILE* file = std::fopen(Name(k).c_str(), "r");
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            planefile::ReadSamples(file, &samples);
            std::fclose(file);
        }
        Fill(samples, surfaces);
        surfaces->phase.Fit(phaseTerms, surfaces->phaseError);
        surfaces->height.Fit(heightTerms, surfaces->heightError);
    }

    testsupport::TempDir folder;
    std::filesystem::path previous;
};

// The read-ahead of count planes on a crew for the given thread count, as the
// entry makes it (no crew for one thread).
struct ReadAhead {
    ReadAhead(int count, int threads, int phaseTerms, std::size_t budget = std::size_t{1} << 30)
        : crew(threads > 1 ? threads : 0),
          prefetch(count, &crew, phaseTerms, 3, dsurffit, budget) {}
    ThreadCrew crew;
    PlanePrefetch prefetch;
};

std::size_t PointsOf(const PreparedPlane& plane) {
    return static_cast<std::size_t>(plane.points);
}

// A surface that adopts fit holds what the entry's own fit of want gave.
void ExpectSameFit(const SurfaceFit& fit, const PolynomialSurface& want, double wantError) {
    EXPECT_EQ(fit.points, want.PointCount());
    PolynomialSurface got;
    double error = -1.0;
    EXPECT_EQ(got.Adopt(fit, error), !want.Coefficients().empty());
    EXPECT_EQ(got.Coefficients(), want.Coefficients());  // to the bit
    if (!want.Coefficients().empty()) {
        EXPECT_EQ(error, wantError);
    }
}

TEST_F(PlanePrefetchTest, GivesEachPlaneAsTheEntryMakesItForAnyThreadCount) {
    const int planes = 12;
    for (int k = 1; k <= planes; ++k)
        WritePlane(k);
    // 7 phase terms: the first planes have too few points for a fit.  A
    // budget of one byte prepares one plane at a time.
    for (int threads : {1, 2, 5, 64}) {
        for (std::size_t budget : {std::size_t{1}, std::size_t{1} << 30}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", budget " +
                         std::to_string(budget));
            ReadAhead ahead(planes, threads, 7, budget);
            for (int k = 1; k <= planes; ++k) {
                SCOPED_TRACE("plane " + std::to_string(k));
                PreparedPlane plane;
                ASSERT_TRUE(ahead.prefetch.Take(k, &plane));
                Surfaces want;
                Direct(k, 7, 3, &want);
                EXPECT_EQ(plane.points, want.phase.PointCount());
                ExpectSameFit(plane.phaseFit, want.phase, want.phaseError);
                ExpectSameFit(plane.heightFit, want.height, want.heightError);
            }
        }
    }
}

TEST_F(PlanePrefetchTest, AHugeCountReadsOnlyAFewPlanesAhead) {
    // A count that nobody could hold slots for: the workers stay a few planes
    // ahead of the caller, who stops at the first missing file.
    WritePlane(1);
    for (int threads : {1, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ReadAhead ahead(2147483647, threads, 3);
        PreparedPlane plane;
        EXPECT_TRUE(ahead.prefetch.Take(1, &plane));
        EXPECT_EQ(PointsOf(plane), 5u);
        EXPECT_FALSE(ahead.prefetch.Take(2, &plane));
    }
}

#if defined(__linux__)

// The names of the files in the folder opened while it watched, in order.
class OpenWatch {
  public:
    explicit OpenWatch(const std::string& folder) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) {
            inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
        }
    }
    ~OpenWatch() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }
    std::vector<std::string> Opened() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t length = read(fd_, buffer, sizeof buffer);
            if (length <= 0)
                break;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    names.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

  private:
    int fd_ = -1;
};

// Runs body on a thread of its own and waits at most seconds for it: a body
// that hangs (on a pipe's open) fails the test and ends the program, since a
// blocked thread cannot be called back.
void WithinSeconds(int seconds, const std::function<void()>& body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([body, done] {
        body();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after " << seconds << " s";
        std::fflush(stdout);
        std::_Exit(1);
    }
}

TEST_F(PlanePrefetchTest, NoFileBeyondAMissingPlaneIsOpenedAndNoPipeAhead) {
    // plane3.txt is missing; plane4.txt would be read, plane5.txt is a pipe
    // that nobody writes to: opening it for reading in the ordinary way would
    // wait for ever.
    WritePlane(1);
    WritePlane(2);
    WritePlane(4);
    ASSERT_EQ(mkfifo(folder.File(Name(5)).c_str(), 0600), 0);
    for (int threads : {1, 3, 8, 64}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        OpenWatch watch(folder.Path());
        ASSERT_TRUE(watch.Ok());
        WithinSeconds(30, [threads] {
            ReadAhead ahead(5, threads, 3);
            PreparedPlane plane;
            EXPECT_TRUE(ahead.prefetch.Take(1, &plane));
            EXPECT_TRUE(ahead.prefetch.Take(2, &plane));
            EXPECT_EQ(PointsOf(plane), 6u);
            EXPECT_FALSE(ahead.prefetch.Take(3, &plane));
        });
        EXPECT_EQ(watch.Opened(), (std::vector<std::string>{Name(1), Name(2)}));
    }
}

TEST_F(PlanePrefetchTest, APipeIsReadByTheCallerInTurnAndTheNextOnlyOpenedAfterIt) {
    // plane2.txt is a pipe: the workers leave it to the caller, whose open waits
    // for the writer, as the entry's does; plane3.txt is opened only after it.
    WritePlane(1);
    WritePlane(3);
    WritePlane(4);
    const std::string pipe = folder.File(Name(2));
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    for (int threads : {1, 4, 16}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        OpenWatch watch(folder.Path());
        ASSERT_TRUE(watch.Ok());
        WithinSeconds(30, [threads, &pipe] {
            ReadAhead ahead(4, threads, 3);
            PlanePrefetch& prefetch = ahead.prefetch;
            PreparedPlane plane;
            EXPECT_TRUE(prefetch.Take(1, &plane));
            // Give the workers time to go wrong.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::thread writer([&pipe] {
                std::FILE* file = std::fopen(pipe.c_str(), "w");
                if (file != nullptr) {
                    std::fputs("1 2 3 4\n5 6 7 8\n", file);
                    std::fclose(file);
                }
            });
            EXPECT_TRUE(prefetch.Take(2, &plane));
            writer.join();
            EXPECT_EQ(PointsOf(plane), 2u);
            EXPECT_TRUE(prefetch.Take(3, &plane));
            EXPECT_EQ(PointsOf(plane), 7u);
            EXPECT_TRUE(prefetch.Take(4, &plane));
        });
        // The writer's open of the pipe shows as well, and may be noted after
        // later opens; what matters is that plane3.txt comes after the pipe's
        // opens (which complete together), and every file is opened once.
        std::vector<std::string> opened;
        for (const std::string& name : watch.Opened()) {
            if (std::find(opened.begin(), opened.end(), name) == opened.end())
                opened.push_back(name);
            else
                EXPECT_EQ(name, Name(2)) << "opened twice";
        }
        EXPECT_EQ(opened, (std::vector<std::string>{Name(1), Name(2), Name(3), Name(4)}));
    }
}

#endif

}  // namespace
