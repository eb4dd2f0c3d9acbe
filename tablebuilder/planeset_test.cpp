/*
 * Checks the plane set against real files written to a temporary folder, with and without pool
 * workers. The fixture writes files whose contents follow from the plane number and builds
 * matching options; each test then draws planes with Next, or all at once with ReadPlaneFolder,
 * and compares order, contents, fits and end status. On Linux, further tests watch which files get
 * opened, put pipes, folders and devices in a plane's place, and let a plane be the caller's own
 * output. Those that might hang run under a time limit.
 */
#include "planeset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "planefile.h"
#include "testsupport.h"
#include "threadpool.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace tablebuilder;

namespace {

// GoogleTest makes a new fixture object for each test, so files written by one test are not seen
// by the next.
class PlaneSetTest : public ::testing::Test {
  protected:
    static std::string Name(int k) { return "plane" + std::to_string(k) + ".txt"; }

    // plane<k>.txt with 4 + k samples whose numbers depend on k and the sample.
    void WritePlane(int k) {
        std::string text;
        for (int i = 0; i < 4 + k; ++i) {
            // For k = 2 and i = 4 the line is "3 4 0.18 5.500000": 4 % 3 + 2, then i, then 2 * 7 +
            // 4 after the point, then 1.5 + 0.25 * 16.
            text += std::to_string(i % 3 + k) + " " + std::to_string(i) + " 0." +
                    std::to_string(k * 7 + i) + " " + std::to_string(1.5 + 0.25 * i * i) + "\n";
        }
        testsupport::WriteFile(folder.File(Name(k)), text);
    }

    // Leaving phaseTerms at 0 also leaves the form null, so such a set only reads. Otherwise the
    // height surface gets 3 terms whatever the phase surface has.
    PlaneSetOptions Options(int count, ThreadPool* pool, int phaseTerms = 0) const {
        PlaneSetOptions options;
        options.folder = folder.Path();
        options.count = count;
        options.pool = pool;
        options.phaseTerms = phaseTerms;
        options.heightTerms = phaseTerms > 0 ? 3 : 0;
        options.form = phaseTerms > 0 ? dsurffit : nullptr;
        return options;
    }

    testsupport::TempDir folder;
};

// A surface that adopts fit holds what the surface's own fit of the points gave.
void ExpectSameFit(const SurfaceFit& fit, const std::vector<SurfacePoint>& points, int terms) {
    PolynomialSurface want;
    for (const SurfacePoint& p : points) {
        want.AddPoint(p);
    }
    // Both errors start at -1, a mark that shows whether a call wrote to them. When the direct fit
    // fails, Adopt must fail too and leave its mark in place.
    double wantError = -1.0;
    const bool solved = want.Fit(terms, wantError);
    PolynomialSurface got;
    double error = -1.0;
    EXPECT_EQ(got.Adopt(fit, error), solved);
    EXPECT_EQ(got.Coefficients(), want.Coefficients());  // to the bit
    EXPECT_EQ(error, solved ? wantError : -1.0);
}

// Each plane's fits are compared with fits made here from the samples that came back, so a plane
// mixed up with another, or work arrays holding leftovers, would show.
TEST_F(PlaneSetTest, GivesEachPlaneInOrderWithTheSurfacesOwnFitsForAnyThreadCount) {
    const int planes = 12;
    for (int k = 1; k <= planes; ++k) {
        WritePlane(k);
    }
    // 7 phase terms: the first planes have too few points for a fit.
    for (int threads : {1, 2, 5, 64}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        // For 1 the pool is asked for no workers, which takes the path where Next reads and fits
        // by itself. With 64 workers the window would be 128, past all twelve planes, so the first
        // call opens every file.
        ThreadPool pool(threads > 1 ? threads : 0);
        PlaneSetOptions options = Options(planes, &pool, 7);
        options.keepSamples = true;
        PlaneSet set(options);
        for (int k = 1; k <= planes; ++k) {
            SCOPED_TRACE("plane " + std::to_string(k));
            PlaneRead plane;
            ASSERT_EQ(set.Next(&plane), PlaneSet::Status::Read);
            EXPECT_EQ(plane.number, k);
            EXPECT_EQ(plane.path, folder.File(Name(k)));
            ASSERT_EQ(plane.points, 4 + k);
            ASSERT_EQ(plane.samples.size(), static_cast<std::size_t>(4 + k));
            // A plane left to the caller is accepted as well; the same comparison then covers
            // FitPlane.
            if (!plane.fitted) {
                FitPlane(&plane, 7, 3, dsurffit, true);  // read on the caller's thread
            }
            std::vector<SurfacePoint> phase, height;
            for (const planefile::PlaneSample& s : plane.samples) {
                phase.push_back(SurfacePoint{s.x, s.y, s.phase});
                height.push_back(SurfacePoint{s.x, s.y, s.height});
            }
            ExpectSameFit(plane.phaseFit, phase, 7);
            ExpectSameFit(plane.heightFit, height, 3);
        }
        PlaneRead none;
        // All twelve were taken and the count is reached, so the queue is empty.
        EXPECT_EQ(set.Next(&none), PlaneSet::Status::End);
    }
}

TEST_F(PlaneSetTest, AHugeCountOpensOnlyAFewPlanesAheadAndStopsAtTheMissingOne) {
    WritePlane(1);
    for (int threads : {1, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ThreadPool pool(threads > 1 ? threads : 0);
        // The count is the largest 32-bit int, so the test would not finish in reasonable time if
        // the set tried every number. Opening has to stop at plane 2.
        PlaneSet set(Options(2147483647, &pool));
        PlaneRead plane;
        ASSERT_EQ(set.Next(&plane), PlaneSet::Status::Read);
        EXPECT_EQ(plane.points, 5);
        // The starting text proves that Next really empties why for a missing file and does not
        // just leave it alone.
        std::string why = "unchanged";
        EXPECT_EQ(set.Next(&plane, &why), PlaneSet::Status::CannotOpen);
        EXPECT_EQ(plane.number, 2);
        EXPECT_EQ(why, "");  // missing: no cause beyond the name
        // Called without why this time, which also covers the null default.
        EXPECT_EQ(set.Next(&plane), PlaneSet::Status::CannotOpen);  // the same again
    }
}

TEST_F(PlaneSetTest, WithoutACountTheSetEndsAtTheFirstMissingFileButPlaneOneMustExist) {
    ThreadPool pool(4);
    {
        PlaneSet set(Options(0, &pool));
        PlaneRead plane;
        // A count of 0 does not turn a missing first plane into an empty set.
        EXPECT_EQ(set.Next(&plane), PlaneSet::Status::CannotOpen);
        EXPECT_EQ(plane.number, 1);
    }
    WritePlane(1);
    WritePlane(2);
    // Plane 3 is left out on purpose: the set has to end at the gap although plane 4 exists.
    WritePlane(4);
    // A new set is needed because one that has met a file it cannot open stays stopped, even if
    // the file appears later.
    PlaneSet set(Options(0, &pool));
    PlaneRead plane;
    EXPECT_EQ(set.Next(&plane), PlaneSet::Status::Read);
    EXPECT_EQ(set.Next(&plane), PlaneSet::Status::Read);
    EXPECT_EQ(plane.number, 2);
    EXPECT_EQ(set.Next(&plane), PlaneSet::Status::End);
}

TEST_F(PlaneSetTest, AFitThatFailsOnAWorkerIsLeftToTheCaller) {
    // A sample far beyond the others keeps the decomposition from converging:
    // on a worker that throws, and the plane comes back unfitted with its
    // samples, for the caller to fit where the failure ends the process.
    std::string far;
    // The samples lie on a grid 7 wide, x = i % 7 and y = i / 7; number 17, which would be at x =
    // 3, y = 2, gets the far x instead.
    for (int i = 0; i < 40; ++i) {
        far += (i == 17 ? std::string("-1e30") : std::to_string(i % 7)) + " " +
               std::to_string(i / 7) + " 0.5 2\n";
    }
    for (int k = 1; k <= 3; ++k) {
        // Plane 1 stays empty and still comes back as Read below, since a plane without samples is
        // no error to Next. Plane 3 is written again just after with its 7 samples.
        testsupport::WriteFile(folder.File(Name(k)), k == 2 ? far : "");
    }
    WritePlane(3);
    ThreadPool pool(4);
    PlaneSet set(Options(3, &pool, 28));
    PlaneRead plane;
    ASSERT_EQ(set.Next(&plane), PlaneSet::Status::Read);
    ASSERT_EQ(set.Next(&plane), PlaneSet::Status::Read);
    EXPECT_EQ(plane.number, 2);
    EXPECT_FALSE(plane.fitted);
    EXPECT_EQ(plane.points, 40);
    EXPECT_EQ(plane.samples.size(), 40u);
    ASSERT_EQ(set.Next(&plane), PlaneSet::Status::Read);
    // Plane 3 has 7 samples for 28 terms and still counts as fitted: the flag says that both fits
    // ran to their end without throwing, not that there were enough points. It also shows that the
    // failure of plane 2 does not stop the planes after it.
    EXPECT_TRUE(plane.fitted);
}

TEST_F(PlaneSetTest, ReadPlaneFolderRefusesWhatThePlugInPassesOverNamingTheFile) {
    WritePlane(1);
    testsupport::WriteFile(folder.File(Name(2)), "");
    std::vector<PlaneRead> planes;
    std::string error;
    // The last argument is left out, so the failure kind goes to the function's own variable.
    EXPECT_FALSE(ReadPlaneFolder(Options(0, nullptr), &planes, &error));
    EXPECT_EQ(error, folder.File(Name(2)) + ": no samples (a plane needs four numbers a sample)");
    WritePlane(2);
    // With a count of 3 the absent plane 3 is an error; the same folder read with a count of 0
    // below ends there and succeeds with two planes.
    EXPECT_FALSE(ReadPlaneFolder(Options(3, nullptr), &planes, &error));
    EXPECT_EQ(error, "Error opening file: " + folder.File(Name(3)));
    ThreadPool pool(3);
    ASSERT_TRUE(ReadPlaneFolder(Options(0, &pool), &planes, &error)) << error;
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[1].samples.size(), 6u);
}

#if defined(__linux__)

// The names of the files in the folder opened while it watched, in order.
class OpenWatch {
  public:
    explicit OpenWatch(const std::string& folder) {
        // Without IN_NONBLOCK the last read in Opened would wait for a further event and never
        // return.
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
        // Events are read in place through a cast pointer, so the buffer needs the alignment of
        // inotify_event.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t length = read(fd_, buffer, sizeof buffer);
            if (length <= 0)
                break;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events on the watched folder itself carry no name and are passed over.
                if (event->len > 0)
                    names.emplace_back(event->name);
                // Events differ in size: len counts the name with its padding, and it follows the
                // fixed part.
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
    // Shared with the thread, which is detached and may outlive this call; body is copied into it
    // for the same reason.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([body, done] {
        body();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after " << seconds << " s";
        // _Exit does not flush the stdio buffers, so the failure message would be lost without
        // this.
        std::fflush(stdout);
        std::_Exit(1);
    }
}

TEST_F(PlaneSetTest, APipeAFolderOrADeviceCannotBeOpenedAndNothingBeyondIsOpened) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "not a regular file (a pipe)"},
        {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
         "not a regular file (a folder)"},
        {"device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         "not a regular file (a device)"},
    };
    WritePlane(1);
    WritePlane(2);
    WritePlane(4);
    for (const Case& c : cases) {
        const std::string third = folder.File(Name(3));
        c.make(third);
        for (int threads : {1, 3, 64}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            // Made after the files were written and anew for each thread count, so it notes only
            // what the set below opens.
            OpenWatch watch(folder.Path());
            ASSERT_TRUE(watch.Ok());
            WithinSeconds(30, [&] {
                ThreadPool pool(threads > 1 ? threads : 0);
                PlaneSet set(Options(4, &pool, 3));
                PlaneRead plane;
                std::string why;
                EXPECT_EQ(set.Next(&plane), PlaneSet::Status::Read);
                EXPECT_EQ(set.Next(&plane), PlaneSet::Status::Read);
                EXPECT_EQ(set.Next(&plane, &why), PlaneSet::Status::CannotOpen);
                EXPECT_EQ(plane.path, third);
                EXPECT_EQ(why, c.why);
            });
            // By now the body has returned and its set is gone, so no worker can still open a
            // file.
            const std::vector<std::string> opened = watch.Opened();
            // A folder's own open is noted as an event on the folder itself.
            EXPECT_EQ(std::count(opened.begin(), opened.end(), Name(4)), 0);
            // Exactly one, since a plane that has to be read again is rewound and not opened a
            // second time.
            EXPECT_EQ(std::count(opened.begin(), opened.end(), Name(1)), 1);
        }
        // On Linux this removes an empty folder as well as a file, and of a link only the link,
        // freeing the name for the next case.
        std::remove(third.c_str());
    }
}

TEST_F(PlaneSetTest, APlaneThatIsTheCallersOutputIsReadByTheCallerAtItsTurn) {
    // plane2.txt is the caller's own output: what the caller has written to it
    // by the time it takes the plane is what is read, whatever the workers
    // could have read before.
    WritePlane(1);
    WritePlane(3);
    const std::string output = folder.File(Name(2));
    for (int threads : {1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        // Opening with "w" empties the file, so the second round does not find the samples of the
        // first.
        std::FILE* out = std::fopen(output.c_str(), "w");
        ASSERT_NE(out, nullptr);
        ThreadPool pool(threads > 1 ? threads : 0);
        PlaneSetOptions options = Options(3, &pool, 3);
        // The set opens plane 2 under a descriptor of its own, so the match has to come from the
        // device and file numbers.
        options.sameFileAs = fileno(out);
        PlaneSet set(options);
        PlaneRead plane;
        // This call also opens plane 2, which is still empty. Had a worker read it then, the plane
        // would come back with 0 points and not 2.
        ASSERT_EQ(set.Next(&plane), PlaneSet::Status::Read);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time for the workers
        std::fputs("1 2 3 4\n5 6 7 8\n", out);
        // The set reads through another stream and would not see text still held in this one's
        // buffer.
        std::fflush(out);
        ASSERT_EQ(set.Next(&plane), PlaneSet::Status::Read);
        EXPECT_EQ(plane.points, 2);
        // Fits were asked for, but a plane left to the caller comes unfitted, with workers or
        // without.
        EXPECT_FALSE(plane.fitted);
        ASSERT_EQ(set.Next(&plane), PlaneSet::Status::Read);
        EXPECT_EQ(plane.points, 7);
        std::fclose(out);
    }
}

#endif

}  // namespace
