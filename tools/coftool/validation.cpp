/*
 * Measures how well calibration planes predict one another: each plane is left out in turn, the
 * pixel polynomials are fitted to the remaining planes, and the predicted heights are compared
 * with the plane's own. Sweep does this for many settings in three steps on one WorkerPool: fit
 * the planes' surfaces, evaluate them at the sample positions, run the held-out fits. Each step
 * reads what the one before wrote, so Run must return before the next begins. Assemble then turns
 * the errors into statistics, from which BestSetting chooses. Check instead compares a finished
 * table with plane samples, without any fitting.
 */
#include "validation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "evaluate.h"
#include "numeric/polyfitbatch.h"

namespace validation {

namespace {

// The builder fits each pixel's polynomial to the phase divided by 64 and
// stores coefficient k divided by 64^k.
constexpr double kPhaseScale = 0.015625;
constexpr double kPhaseUnscale = 64.0;
// Terms of a plane's height surface: a plane in x and y.
constexpr int kHeightTerms = 3;
// Samples of one plane handed to a thread at a time.
constexpr std::size_t kChunk = 512;

// Marks a sample that has no held-out error; Assemble recognises such samples by their not being
// finite.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A positive request is taken as it is. Otherwise the number of cores decides, at most 256, and 1
// when the system cannot tell.
int ThreadCount(int requested) {
    if (requested > 0)
        return requested;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min(cores, 256u));
}

// Threads kept for the whole sweep: every step hands its items out to them
// (and to the caller's thread), so that no step pays for starting threads.
// Threads that cannot be started leave their share to the others.
class WorkerPool {
  public:
    // Counting starts at 1 because the caller's thread works too: 4 threads mean three workers,
    // and 1 means that Run does everything itself.
    explicit WorkerPool(int threads) {
        for (int t = 1; t < threads; ++t) {
            try {
                workers_.emplace_back([this] { Serve(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ~WorkerPool() {
        {
            // Setting the flag under the lock keeps a worker that has just tested its condition,
            // but does not sleep yet, from missing the wake-up.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs work(i) for i = 0..count-1; tick(done) is called on the caller's
    // thread after each item it runs and once at the end.
    void Run(std::size_t count, const std::function<void(std::size_t)>& work,
             const std::function<void(std::size_t)>& tick = nullptr) {
        {
            // The round is described under the lock and the generation raised with it, so a worker
            // that sees the new number also sees the matching work and count.
            std::lock_guard<std::mutex> lock(mutex_);
            work_ = &work;
            count_ = count;
            next_.store(0);
            finished_.store(0);
            // Every worker has to report back, even one that got no item. Only then can no thread
            // still be reading this round's fields when the next Run resets them.
            busy_ = workers_.size();
            ++generation_;
        }
        wake_.notify_all();
        Take(tick);
        std::unique_lock<std::mutex> lock(mutex_);
        // The caller's own Take ends when all items are handed out, which is earlier than when all
        // are finished. Waiting here makes the results of every item visible to the caller and
        // keeps work alive while workers use it.
        idle_.wait(lock, [this] { return busy_ == 0; });
        work_ = nullptr;
        if (tick)
            tick(finished_.load());
    }

  private:
    void Take(const std::function<void(std::size_t)>& tick) {
        for (;;) {
            // The counter gives each index to exactly one thread. With 3 items and two threads,
            // indices 0, 1 and 2 are worked on, while 3 and 4 merely end the two loops.
            const std::size_t i = next_.fetch_add(1);
            if (i >= count_)
                return;
            (*work_)(i);
            // This counts the items finished by all threads, so successive ticks rise but may skip
            // numbers.
            const std::size_t done = finished_.fetch_add(1) + 1;
            if (tick)
                tick(done);
        }
    }

    void Serve() {
        std::size_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Comparing generations rather than testing a flag lets each worker serve a round
                // once: a spurious wake-up finds the number unchanged and sleeps again.
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_)
                    return;
                seen = generation_;
            }
            // Workers pass no tick, which keeps the progress callback on the caller's thread.
            Take(nullptr);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0)
                idle_.notify_one();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool stopping_ = false;
    std::size_t generation_ = 0;
    std::size_t busy_ = 0;
    const std::function<void(std::size_t)>* work_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> finished_{0};
};

// True when every power of the phase that a fit's design matrix holds is
// finite; the decomposition of anything else cannot converge.
bool Decomposable(const double* x, int points, int order) {
    // The points are x[1] to x[points]; x[0] is unused. The highest power is x to the order - 1,
    // and x is tested as well because for order 1 the power stays 1.0 even when x is NaN.
    for (int i = 1; i <= points; ++i) {
        double power = 1.0;
        for (int k = 1; k < order; ++k)
            power *= x[i];
        if (!std::isfinite(x[i]) || !std::isfinite(power))
            return false;
    }
    return true;
}

// Every plane's surfaces evaluated at every distinct sample position (planes
// are often sampled at the same positions): values[at[first[k] + s] * planes +
// i] is surface i at sample s of plane k.
struct Evaluated {
    int planes = 0;
    std::vector<std::size_t> first;       // index of each plane's first sample
    std::size_t total = 0;                // samples of all planes
    std::vector<std::size_t> at;          // each sample's position
    std::vector<SurfacePoint> positions;  // the distinct positions (value unused)
    std::vector<float> values;

    // Points to one value for each plane's surface, in plane order, all at the position of sample
    // s of plane k.
    const float* Row(std::size_t k, std::size_t s) const {
        return &values[at[first[k] + s] * static_cast<std::size_t>(planes)];
    }
};

// Positions shared by planes are stored once: ten planes sampled at the same 5000 points give 5000
// positions instead of 50000, and each surface is evaluated that much less often. The values are
// only sized here; Sweep fills them.
Evaluated Layout(const std::vector<Plane>& planes) {
    Evaluated e;
    e.planes = static_cast<int>(planes.size());
    std::unordered_map<std::uint64_t, std::size_t> seen;
    for (const Plane& p : planes) {
        e.first.push_back(e.total);
        e.total += p.samples.size();
        for (const planefile::PlaneSample& s : p.samples) {
            // Positions are matched by the exact bits of both coordinates. Thus 0.0 and -0.0
            // become two positions, which costs an extra evaluation but changes no result.
            std::uint32_t xb, yb;
            std::memcpy(&xb, &s.x, 4);
            std::memcpy(&yb, &s.y, 4);
            const std::uint64_t key = static_cast<std::uint64_t>(xb) << 32 | yb;
            // The index offered is the one that a new position would take. For a known key emplace
            // ignores it, and the stored index is used below.
            auto found = seen.emplace(key, e.positions.size());
            if (found.second)
                e.positions.push_back(SurfacePoint{s.x, s.y, 0.0f});
            e.at.push_back(found.first->second);
        }
    }
    e.values.resize(e.positions.size() * planes.size());
    return e;
}

// One unit of held-out work: some samples of plane k.  Fits whose data are
// alike take the same path through the decomposition and so stay side by
// side: a plane's samples are handed out in the order of their phase.
struct Chunk {
    std::size_t plane;
    std::vector<std::size_t> sequence;  // the samples, by index in the plane

    Chunk(std::size_t k, std::vector<std::size_t>::const_iterator begin,
          std::vector<std::size_t>::const_iterator end)
        : plane(k), sequence(begin, end) {}
};

// Splits every plane to be held out into runs of at most kChunk samples of neighbouring phase;
// 1200 samples give chunks of 512, 512 and 176. End planes are left out unless asked for.
std::vector<Chunk> Chunks(const std::vector<Plane>& planes, const std::vector<Role>& roles,
                          bool endPlanes) {
    std::vector<Chunk> chunks;
    for (std::size_t k = 0; k < planes.size(); ++k) {
        if (!endPlanes && roles[k] == Role::End)
            continue;
        const std::vector<planefile::PlaneSample>& own = planes[k].samples;
        std::vector<std::size_t> sequence(own.size());
        for (std::size_t s = 0; s < own.size(); ++s)
            sequence[s] = s;
        std::sort(sequence.begin(), sequence.end(),
                  [&](std::size_t p, std::size_t q) { return own[p].phase < own[q].phase; });
        for (std::size_t b = 0; b < own.size(); b += kChunk) {
            const std::size_t e = std::min(b + kChunk, own.size());
            chunks.push_back(Chunk{k, sequence.begin() + static_cast<std::ptrdiff_t>(b),
                                   sequence.begin() + static_cast<std::ptrdiff_t>(e)});
        }
    }
    return chunks;
}

// errors[first[k] + s]: the held-out error of sample s of plane k.
// The errors of one chunk's samples; errors holds every sample of every plane.
void HeldOut(const std::vector<Plane>& planes, const Evaluated& phase, const Evaluated& height,
             int order, const Chunk& chunk, std::vector<double>* errors) {
    // One plane is missing from each fit, so there are n - 1 points; Unfittable has already made
    // sure that the order does not exceed them. The fitter and all buffers belong to this call,
    // and errors is written only at this chunk's own samples, so chunks can run side by side
    // without a lock.
    const int n = static_cast<int>(planes.size());
    const int points = n - 1;
    PolyFitBatch fits(points, order);
    const std::size_t k = chunk.plane;
    const std::vector<std::size_t>& sequence = chunk.sequence;
    const std::size_t count = sequence.size();
    // Column c holds sample sequence[c]: the other planes' surfaces,
    // in plane order, as rows of single-precision values.
    std::vector<float> xs(static_cast<std::size_t>(points) * count);
    std::vector<float> ys(xs.size());
    std::vector<char> decomposable(count);
    std::vector<double> x(static_cast<std::size_t>(points) + 1);
    for (std::size_t c = 0; c < count; ++c) {
        const float* phases = phase.Row(k, sequence[c]);
        const float* heights = height.Row(k, sequence[c]);
        int j = 1;
        // Skipping plane k closes the gap in the rows: with five planes and k = 2, planes 0, 1, 3
        // and 4 fill rows 0 to 3. The counter j starts at 1 because Decomposable reads its points
        // from x[1].
        for (int i = 0; i < n; ++i) {
            if (static_cast<std::size_t>(i) == k)
                continue;
            xs[static_cast<std::size_t>(j - 1) * count + c] = phases[i];
            ys[static_cast<std::size_t>(j - 1) * count + c] = heights[i];
            // The same scale is given to Fit below, so the test sees the powers that the fit will
            // form.
            x[j] = static_cast<double>(phases[i]) * kPhaseScale;
            ++j;
        }
        decomposable[c] = Decomposable(x.data(), points, order) ? 1 : 0;
    }
    std::vector<double> coefficients(static_cast<std::size_t>(order) * count);
    std::vector<double> chisq(count);
    int unfitted = 0;
    // If the batch as a whole fails, all of the chunk's samples keep the NaN that Sweep put there
    // and are later counted as unfitted.
    if (count > 0 &&
        !fits.Fit(PolyFitColumns{xs.data(), ys.data(), count, kPhaseScale}, static_cast<int>(count),
                  PolyFitResults{coefficients.data(), count, chisq.data()}, &unfitted))
        return;
    std::vector<double> a(static_cast<std::size_t>(order) + 1);
    for (std::size_t c = 0; c < count; ++c) {
        // Such a column went through the batch with the others, but its coefficients mean nothing,
        // so its error stays NaN.
        if (!decomposable[c])
            continue;
        for (int j = 1; j <= order; ++j)
            a[j] = coefficients[static_cast<std::size_t>(j - 1) * count + c];
        // The fit used the other planes' smooth surfaces, but it is judged at the sample's own
        // measured phase and height. A positive error means that the predicted height is too
        // large.
        const planefile::PlaneSample& sample = planes[k].samples[sequence[c]];
        (*errors)[phase.first[k] + sequence[c]] =
            TableHeight(a.data(), order, static_cast<double>(sample.phase)) -
            static_cast<double>(sample.height);
    }
}

Result Assemble(const std::vector<Plane>& planes, const std::vector<Role>& roles, int order,
                int intp, const std::vector<double>& errors, const std::vector<std::size_t>& first,
                const Options& options) {
    Result result;
    result.order = order;
    result.intp = intp;
    result.fitted = true;
    std::vector<double> interior;
    for (std::size_t k = 0; k < planes.size(); ++k) {
        PlaneResult plane;
        plane.plane = planes[k].number;
        plane.role = roles[k];
        std::vector<double> own;
        // An end plane that was not held out has only NaN errors; skipping its samples keeps them
        // from being counted as failed fits.
        const bool fitted = options.endPlanes || roles[k] == Role::Interior;
        for (std::size_t s = 0; fitted && s < planes[k].samples.size(); ++s) {
            const double e = errors[first[k] + s];
            if (!std::isfinite(e)) {
                ++result.unfitted;
                continue;
            }
            own.push_back(e);
            // Leaving out an end plane makes the fit extrapolate, so end planes get statistics of
            // their own but do not enter the setting's overall figure.
            if (roles[k] == Role::Interior)
                interior.push_back(e);
        }
        if (options.keepErrors && fitted) {
            // The errors are copied with their NaN entries, so that entry s still belongs to
            // sample s.
            plane.errors.assign(errors.begin() + static_cast<std::ptrdiff_t>(first[k]),
                                errors.begin() + static_cast<std::ptrdiff_t>(
                                                     first[k] + planes[k].samples.size()));
        }
        plane.stats = StatsOf(&own);
        result.planes.push_back(std::move(plane));
    }
    result.heldout = StatsOf(&interior);
    return result;
}

}  // namespace

// With a positive count every file up to it must exist; otherwise reading stops at the first gap,
// though plane1.txt is required. If plane3.txt is missing, a count of 4 fails while a count of 0
// gives two planes. On failure the output list stays empty, because it is filled only at the end.
bool ReadPlanes(const std::string& folder, int count, std::vector<Plane>* planes,
                std::string* error) {
    planes->clear();
    // The files are opened in order, up to the first that is missing; then
    // read side by side, one thread each.
    std::vector<std::FILE*> files;
    std::vector<Plane> read;
    bool missing = false;
    for (int k = 1; count <= 0 || k <= count; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "plane%d.txt", k);
        const std::string path = folder.empty() ? std::string(name) : folder + "/" + name;
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr) {
            if (count > 0 || k == 1) {
                *error = "Error opening file: " + path;
                missing = true;
            }
            break;
        }
        files.push_back(file);
        Plane plane;
        plane.number = k;
        plane.path = path;
        read.push_back(std::move(plane));
    }
    if (!missing) {
        // Each call touches only entry k of two lists that no longer grow, so the readers need no
        // lock.
        auto readOne = [&](std::size_t k) { planefile::ReadSamples(files[k], &read[k].samples); };
        std::vector<std::thread> readers;
        // File 0 is kept for the caller's thread, which also takes the files for which no thread
        // could be started.
        std::size_t k = 1;
        for (; k < files.size(); ++k) {
            try {
                readers.emplace_back(readOne, k);
            } catch (const std::system_error&) {
                break;
            }
        }
        for (std::size_t rest = k; rest < files.size(); ++rest)
            readOne(rest);
        if (!files.empty())
            readOne(0);
        // All readers must have ended before the files are closed below.
        for (std::thread& t : readers)
            t.join();
    }
    for (std::FILE* file : files)
        std::fclose(file);
    if (missing)
        return false;
    for (Plane& plane : read) {
        // Refusing an empty plane also keeps the mean below from dividing by zero.
        if (plane.samples.empty()) {
            *error = plane.path + ": no samples (a plane needs four numbers a sample)";
            return false;
        }
        double sum = 0.0;
        for (const planefile::PlaneSample& s : plane.samples)
            sum += static_cast<double>(s.height);
        plane.meanHeight = sum / static_cast<double>(plane.samples.size());
    }
    *planes = std::move(read);
    return true;
}

// The vector is used up: its errors are replaced by their absolute values for the percentile. The
// errors 3 and -4 give a mean of -0.5, a largest error of 4 and an rms of about 3.54. Without
// errors the figures are NaN, so that an empty set cannot pass for a perfect fit.
Stats StatsOf(std::vector<double>* errors) {
    Stats s;
    s.count = errors->size();
    if (errors->empty()) {
        s.rms = s.p99 = s.max = s.mean = kNaN;
        return s;
    }
    double squares = 0.0, sum = 0.0;
    for (double& e : *errors) {
        squares += e * e;
        sum += e;
        s.max = std::max(s.max, std::fabs(e));
    }
    s.rms = std::sqrt(squares / static_cast<double>(s.count));
    s.mean = sum / static_cast<double>(s.count);
    for (double& e : *errors)
        e = std::fabs(e);
    s.p99 = coftool::percentile(errors, 0.99);
    return s;
}

const char* RoleName(Role role) {
    return role == Role::Interior ? "interior" : "end";
}

// The lowest and the highest plane by mean height are the ends, and the first one wins a tie. With
// fewer than three planes none can lie between two others, so all are ends.
std::vector<Role> AssignRoles(const std::vector<Plane>& planes) {
    std::vector<Role> roles(planes.size(), Role::Interior);
    if (planes.size() < 3) {
        std::fill(roles.begin(), roles.end(), Role::End);
        return roles;
    }
    std::size_t low = 0, high = 0;
    for (std::size_t k = 1; k < planes.size(); ++k) {
        if (planes[k].meanHeight < planes[low].meanHeight)
            low = k;
        if (planes[k].meanHeight > planes[high].meanHeight)
            high = k;
    }
    if (low == high)
        high = low == 0 ? 1 : 0;  // all at one height: two ends anyway
    roles[low] = Role::End;
    roles[high] = Role::End;
    return roles;
}

// Gives the reason why a setting cannot be validated, or an empty string when it can. Five planes
// allow orders up to 4, and each plane needs at least three samples even for intp 1, because its
// height surface has three terms.
std::string Unfittable(const std::vector<Plane>& planes, int order, int intp) {
    const int n = static_cast<int>(planes.size());
    if (order < 1)
        return "order must be at least 1";
    if (intp < 1)
        return "intp must be at least 1";
    if (order > n - 1) {
        return "order " + std::to_string(order) + " needs at least " + std::to_string(order + 1) +
               " planes (" + std::to_string(n) + " read): a held-out fit has one plane less";
    }
    for (const Plane& p : planes) {
        const std::size_t needed = static_cast<std::size_t>(std::max(intp, kHeightTerms));
        if (p.samples.size() < needed) {
            return p.path + " has " + std::to_string(p.samples.size()) + " samples, fewer than " +
                   std::to_string(needed) + " surface terms";
        }
    }
    return std::string();
}

// Takes the coefficients from a[1] to a[order]. Rounding them to float is deliberate, as the error
// then includes what storing them in a table costs.
double TableHeight(const double* a, int order, double phase) {
    // The coefficients as the table stores them, summed as coftool apply sums
    // them.
    float stored[64];
    std::vector<float> more;
    float* c = stored;
    // Up to 64 terms fit on the stack, which spares an allocation for every sample.
    if (order > 64) {
        more.resize(static_cast<std::size_t>(order));
        c = more.data();
    }
    double scale = 1.0;
    for (int k = 0; k < order; ++k) {
        // Undoes the phase scale term by term: a third coefficient of 8192 is stored as 8192 /
        // 4096 = 2.
        c[k] = static_cast<float>(a[k + 1] / scale);
        scale *= kPhaseUnscale;
    }
    return coftool::evalpixel(c, 1, order, phase);
}

// Gives one result for each pair of settings, fittable or not, with the orders running fastest:
// orders 3, 4 and intps 10, 15 give (3, 10), (4, 10), (3, 15), (4, 15).
std::vector<Result> Sweep(const std::vector<Plane>& planes, const std::vector<int>& orders,
                          const std::vector<int>& intps, const Options& options) {
    WorkerPool pool(ThreadCount(options.threads));
    const std::vector<Role> roles = AssignRoles(planes);
    const std::vector<Chunk> chunks = Chunks(planes, roles, options.endPlanes);

    // The settings in their order, and the intp_orders that any fittable
    // setting needs.
    struct Setting {
        int order, intp;
        std::string reason;
        std::size_t surfaces;  // index into the phase surfaces' intps
    };
    std::vector<Setting> settings;
    std::vector<int> fittedIntps;
    for (int intp : intps) {
        for (int order : orders) {
            Setting setting{order, intp, Unfittable(planes, order, intp), 0};
            if (setting.reason.empty()) {
                // Phase surfaces depend on intp alone, so settings that differ only in order share
                // them. When the value is new, the distance computed here is already the index
                // that push_back gives it.
                auto found = std::find(fittedIntps.begin(), fittedIntps.end(), intp);
                setting.surfaces = static_cast<std::size_t>(found - fittedIntps.begin());
                if (found == fittedIntps.end())
                    fittedIntps.push_back(intp);
            }
            settings.push_back(std::move(setting));
        }
    }

    // Each step runs all its work at once on the pool: every surface, then
    // every surface at every position, then every held-out fit.
    const std::size_t n = planes.size();
    Evaluated height = Layout(planes);
    // Every set starts as a copy of the same layout, so a sample has the same row in the height
    // and in the phase values.
    std::vector<Evaluated> phases(fittedIntps.size(), height);
    // A fittable setting implies at least two planes with samples, so the divisions by n and
    // perSet below cannot meet a zero.
    if (!fittedIntps.empty()) {
        std::vector<std::unique_ptr<PolynomialSurface>> surfaces((fittedIntps.size() + 1) * n);
        pool.Run(surfaces.size(), [&](std::size_t item) {
            // The phase sets come first and the height set last. With two intps and five planes
            // there are 15 items, and item 12 is set 2, plane 2: a height surface.
            const std::size_t set = item / n, k = item % n;
            const bool isHeight = set == fittedIntps.size();
            auto surface = std::make_unique<PolynomialSurface>();
            for (const planefile::PlaneSample& s : planes[k].samples)
                surface->AddPoint(SurfacePoint{s.x, s.y, isHeight ? s.height : s.phase});
            double error = 0.0;
            surface->Fit(isHeight ? kHeightTerms : fittedIntps[set], error);
            surfaces[item] = std::move(surface);
        });
        const std::size_t count = height.positions.size();
        // Rounded up, so 1200 positions make three blocks, the last of them cut short at count.
        const std::size_t perSet = (count + kChunk - 1) / kChunk;
        pool.Run((fittedIntps.size() + 1) * perSet, [&](std::size_t item) {
            const std::size_t set = item / perSet;
            Evaluated& e = set == fittedIntps.size() ? height : phases[set];
            const std::unique_ptr<PolynomialSurface>* own = &surfaces[set * n];
            const std::size_t end = std::min(count, (item % perSet + 1) * kChunk);
            for (std::size_t p = (item % perSet) * kChunk; p < end; ++p) {
                float* out = &e.values[p * n];
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = own[i]->Evaluate(e.positions[p].x, e.positions[p].y);
            }
        });
    }

    std::vector<std::size_t> fitted;  // indices of the fittable settings
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (settings[i].reason.empty())
            fitted.push_back(i);
    }
    std::vector<std::vector<double>> errors(settings.size());
    // Starting from NaN means that a sample which no fit reaches is never mistaken for one with no
    // error.
    for (std::size_t i : fitted)
        errors[i].assign(height.total, kNaN);
    // The progress in held-out fits, counted by finished chunks.
    std::size_t perSetting = 0;
    for (const Chunk& chunk : chunks)
        perSetting += chunk.sequence.size();
    // All settings share one round, so threads need not wait at the end of each setting. The
    // quotient by the number of chunks chooses the setting and the remainder the chunk.
    const std::size_t items = fitted.size() * chunks.size();
    const long total = static_cast<long>(fitted.size() * perSetting);
    pool.Run(
        items,
        [&](std::size_t item) {
            const Setting& setting = settings[fitted[item / chunks.size()]];
            HeldOut(planes, phases[setting.surfaces], height, setting.order,
                    chunks[item % chunks.size()], &errors[fitted[item / chunks.size()]]);
        },
        [&](std::size_t done) {
            if (options.progress && items > 0) {
                // Finished chunks are converted to fits in proportion: 3 of 4 items with 1000 fits
                // report 750. This is an estimate until the end, since chunks differ in size, but
                // the last tick reports the full total.
                options.progress(static_cast<long>(static_cast<double>(total) *
                                                   static_cast<double>(done) /
                                                   static_cast<double>(items)),
                                 total);
            }
        });

    std::vector<Result> results;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const Setting& setting = settings[i];
        if (!setting.reason.empty()) {
            Result r;
            r.order = setting.order;
            r.intp = setting.intp;
            r.reason = setting.reason;
            results.push_back(std::move(r));
            continue;
        }
        results.push_back(
            Assemble(planes, roles, setting.order, setting.intp, errors[i], height.first, options));
        // Frees this setting's errors once they are summarised, so that they do not pile up beside
        // the results.
        errors[i] = std::vector<double>();
    }
    return results;
}

Result Validate(const std::vector<Plane>& planes, int order, int intp, const Options& options) {
    return Sweep(planes, {order}, {intp}, options).front();
}

// Gives the index of the smallest held-out rms, the earliest on a tie, or -1 when no result has a
// finite one, as happens when there are no interior planes.
int BestSetting(const std::vector<Result>& results) {
    int best = -1;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        if (!r.fitted || !std::isfinite(r.heldout.rms))
            continue;
        if (best < 0 || r.heldout.rms < results[static_cast<std::size_t>(best)].heldout.rms)
            best = static_cast<int>(i);
    }
    return best;
}

CheckResult Check(const std::vector<Plane>& planes, const coefficientfile::Table& table) {
    CheckResult result;
    const std::size_t n = table.MatrixElements();
    std::vector<double> all;
    for (const Plane& plane : planes) {
        CheckPlane cp;
        cp.plane = plane.number;
        std::vector<double> own;
        for (const planefile::PlaneSample& s : plane.samples) {
            // Rounds to the nearest pixel, halves upwards: 12.4 gives column 12 and 12.5 gives 13.
            const double c = std::floor(static_cast<double>(s.x) + 0.5);
            const double r = std::floor(static_cast<double>(s.y) + 0.5);
            // Written as a negated condition so that a NaN coordinate, which fails every
            // comparison, counts as outside. The test has to come before the conversion to an
            // index, which is undefined for negative or huge values.
            if (!(c >= 0.0 && r >= 0.0 && c < table.Width() && r < table.Height())) {
                ++cp.outside;
                continue;
            }
            const std::size_t index =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(table.Width()) +
                static_cast<std::size_t>(c);
            // A pixel's coefficients lie one whole matrix apart, hence the step n, where
            // TableHeight uses 1. In a table 640 wide, row 2 and column 5 start at element 1285.
            const double e = coftool::evalpixel(table.values.data() + index, n, table.MatrixCount(),
                                                static_cast<double>(s.phase)) -
                             static_cast<double>(s.height);
            // Counted apart, because a single NaN would spoil the plane's and the overall
            // statistics.
            if (!std::isfinite(e)) {
                ++cp.nonfinite;
                continue;
            }
            own.push_back(e);
            all.push_back(e);
        }
        cp.stats = StatsOf(&own);
        result.outside += cp.outside;
        result.nonfinite += cp.nonfinite;
        result.planes.push_back(cp);
    }
    // Computed from the pooled errors rather than from the planes' figures, so each sample weighs
    // the same however many its plane has.
    result.all = StatsOf(&all);
    return result;
}

}  // namespace validation
