#include "validation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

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

const double kNaN = std::numeric_limits<double>::quiet_NaN();

int ThreadCount(int requested) {
    if (requested > 0)
        return requested;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min(cores, 256u));
}

// Runs work(i) for i = 0..count-1 on up to threads threads (the caller's
// among them); tick() is called on the caller's thread as items finish.
// Threads that cannot be started leave their items to the others.
void ParallelFor(std::size_t count, int threads, const std::function<void(std::size_t)>& work,
                 const std::function<void(std::size_t done)>& tick) {
    if (count == 0) {
        if (tick)
            tick(0);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    auto run = [&]() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count)
                return;
            work(i);
            finished.fetch_add(1);
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t extra = std::min<std::size_t>(count, static_cast<std::size_t>(threads)) - 1;
    for (std::size_t t = 0; t < extra; ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (!tick) {
        run();
    } else {
        // The caller takes items too, and reports after each.
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count)
                break;
            work(i);
            finished.fetch_add(1);
            tick(finished.load());
        }
    }
    for (std::thread& t : helpers)
        t.join();
    if (tick)
        tick(finished.load());
}

// True when every power of the phase that a fit's design matrix holds is
// finite; the decomposition of anything else cannot converge.
bool Decomposable(const double* x, int points, int order) {
    for (int i = 1; i <= points; ++i) {
        double power = 1.0;
        for (int k = 1; k < order; ++k)
            power *= x[i];
        if (!std::isfinite(x[i]) || !std::isfinite(power))
            return false;
    }
    return true;
}

// Every plane's surfaces evaluated at every sample position of every plane:
// values[(first[k] + s) * planes + i] is surface i at sample s of plane k.
struct Evaluated {
    int planes = 0;
    std::vector<std::size_t> first;  // index of each plane's first sample
    std::size_t total = 0;
    std::vector<float> values;
};

Evaluated Layout(const std::vector<Plane>& planes) {
    Evaluated e;
    e.planes = static_cast<int>(planes.size());
    for (const Plane& p : planes) {
        e.first.push_back(e.total);
        e.total += p.samples.size();
    }
    e.values.resize(e.total * planes.size());
    return e;
}

// Fits one surface per plane: the phase with terms terms, or the height.
std::vector<std::unique_ptr<PolynomialSurface>> FitSurfaces(const std::vector<Plane>& planes,
                                                            int terms, bool phase, int threads) {
    std::vector<std::unique_ptr<PolynomialSurface>> surfaces(planes.size());
    ParallelFor(
        planes.size(), threads,
        [&](std::size_t k) {
            auto surface = std::make_unique<PolynomialSurface>();
            for (const planefile::PlaneSample& s : planes[k].samples)
                surface->AddPoint(SurfacePoint{s.x, s.y, phase ? s.phase : s.height});
            double error = 0.0;
            surface->Fit(terms, error);
            surfaces[k] = std::move(surface);
        },
        nullptr);
    return surfaces;
}

void EvaluateAll(const std::vector<Plane>& planes,
                 const std::vector<std::unique_ptr<PolynomialSurface>>& surfaces, int threads,
                 Evaluated* e) {
    ParallelFor(
        planes.size(), threads,
        [&](std::size_t k) {
            const std::size_t n = planes.size();
            for (std::size_t s = 0; s < planes[k].samples.size(); ++s) {
                const planefile::PlaneSample& sample = planes[k].samples[s];
                float* out = &e->values[(e->first[k] + s) * n];
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = surfaces[i]->Evaluate(sample.x, sample.y);
            }
        },
        nullptr);
}

// One unit of held-out work: samples [begin, end) of plane k.
struct Chunk {
    std::size_t plane;
    std::size_t begin;
    std::size_t end;
};

std::vector<Chunk> Chunks(const std::vector<Plane>& planes) {
    std::vector<Chunk> chunks;
    for (std::size_t k = 0; k < planes.size(); ++k) {
        for (std::size_t b = 0; b < planes[k].samples.size(); b += kChunk)
            chunks.push_back(Chunk{k, b, std::min(b + kChunk, planes[k].samples.size())});
    }
    return chunks;
}

// errors[first[k] + s]: the held-out error of sample s of plane k.
void HeldOut(const std::vector<Plane>& planes, const Evaluated& phase, const Evaluated& height,
             int order, const std::vector<Chunk>& chunks, int threads,
             const std::function<void(std::size_t)>& tick, std::vector<double>* errors) {
    const int n = static_cast<int>(planes.size());
    const int points = n - 1;
    errors->assign(phase.total, kNaN);
    ParallelFor(
        chunks.size(), threads,
        [&](std::size_t index) {
            const Chunk& chunk = chunks[index];
            PolyFitBatch fits(points, order);
            std::vector<double> store(static_cast<std::size_t>(kPolyFitLanes) *
                                      (2 * (points + 1) + order + 1));
            double* x[kPolyFitLanes];
            double* y[kPolyFitLanes];
            double* a[kPolyFitLanes];
            for (int l = 0; l < kPolyFitLanes; ++l) {
                double* base = store.data() + static_cast<std::size_t>(l) *
                                                  (2 * (points + 1) + order + 1);
                x[l] = base;
                y[l] = base + points + 1;
                a[l] = base + 2 * (points + 1);
            }
            const std::size_t k = chunk.plane;
            // Gathers sample s into lane l: the other planes' surfaces, in
            // plane order.
            auto gather = [&](std::size_t s, int l) {
                const std::size_t row = (phase.first[k] + s) * static_cast<std::size_t>(n);
                int j = 1;
                for (int i = 0; i < n; ++i) {
                    if (static_cast<std::size_t>(i) == k)
                        continue;
                    x[l][j] = static_cast<double>(phase.values[row + i]) * kPhaseScale;
                    y[l][j] = static_cast<double>(height.values[row + i]);
                    ++j;
                }
                return Decomposable(x[l], points, order);
            };
            auto finish = [&](std::size_t s, int l) {
                const planefile::PlaneSample& sample = planes[k].samples[s];
                (*errors)[phase.first[k] + s] =
                    TableHeight(a[l], order, static_cast<double>(sample.phase)) -
                    static_cast<double>(sample.height);
            };
            std::size_t s = chunk.begin;
            double chisq[kPolyFitLanes];
            while (s + kPolyFitLanes <= chunk.end) {
                bool together = true;
                for (int l = 0; l < kPolyFitLanes; ++l)
                    together = gather(s + l, l) && together;
                if (!together)
                    break;
                fits.Fit(x, y, a, chisq);
                for (int l = 0; l < kPolyFitLanes; ++l)
                    finish(s + l, l);
                s += kPolyFitLanes;
            }
            for (; s < chunk.end; ++s) {
                if (gather(s, 0) && fits.FitOne(x[0], y[0], &chisq[0], a[0]))
                    finish(s, 0);
            }
        },
        tick);
}

Result Assemble(const std::vector<Plane>& planes, const std::vector<Role>& roles, int order,
                int intp, const std::vector<double>& errors, const std::vector<std::size_t>& first,
                bool keepErrors) {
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
        for (std::size_t s = 0; s < planes[k].samples.size(); ++s) {
            const double e = errors[first[k] + s];
            if (!std::isfinite(e)) {
                ++result.unfitted;
                continue;
            }
            own.push_back(e);
            if (roles[k] == Role::Interior)
                interior.push_back(e);
        }
        if (keepErrors) {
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

bool ReadPlanes(const std::string& folder, int count, std::vector<Plane>* planes,
                std::string* error) {
    planes->clear();
    for (int k = 1; count <= 0 || k <= count; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "plane%d.txt", k);
        const std::string path = folder.empty() ? std::string(name) : folder + "/" + name;
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr) {
            if (count <= 0 && k > 1)
                break;
            *error = "Error opening file: " + path;
            return false;
        }
        Plane plane;
        plane.number = k;
        plane.path = path;
        planefile::ReadSamples(file, &plane.samples);
        std::fclose(file);
        if (plane.samples.empty()) {
            *error = path + ": no samples (a plane needs four numbers a sample)";
            return false;
        }
        double sum = 0.0;
        for (const planefile::PlaneSample& s : plane.samples)
            sum += static_cast<double>(s.height);
        plane.meanHeight = sum / static_cast<double>(plane.samples.size());
        planes->push_back(std::move(plane));
    }
    return true;
}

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

double TableHeight(const double* a, int order, double phase) {
    // The coefficients as the table stores them, summed as coftool apply sums
    // them.
    float stored[64];
    std::vector<float> more;
    float* c = stored;
    if (order > 64) {
        more.resize(static_cast<std::size_t>(order));
        c = more.data();
    }
    double scale = 1.0;
    for (int k = 0; k < order; ++k) {
        c[k] = static_cast<float>(a[k + 1] / scale);
        scale *= kPhaseUnscale;
    }
    return coftool::evalpixel(c, 1, order, phase);
}

std::vector<Result> Sweep(const std::vector<Plane>& planes, const std::vector<int>& orders,
                          const std::vector<int>& intps, const Options& options) {
    const int threads = ThreadCount(options.threads);
    const std::vector<Role> roles = AssignRoles(planes);
    std::vector<Result> results;

    // Work units for the progress: one per sample and fittable setting.
    long total = 0;
    for (int intp : intps) {
        for (int order : orders) {
            if (Unfittable(planes, order, intp).empty())
                total += 1;
        }
    }
    const std::vector<Chunk> chunks = Chunks(planes);
    total *= static_cast<long>(chunks.size());
    long done = 0;

    Evaluated height = Layout(planes);
    bool heightReady = false;
    for (int intp : intps) {
        bool anyFittable = false;
        for (int order : orders)
            anyFittable = anyFittable || Unfittable(planes, order, intp).empty();
        Evaluated phase;
        if (anyFittable) {
            if (!heightReady) {
                EvaluateAll(planes, FitSurfaces(planes, kHeightTerms, false, threads), threads,
                            &height);
                heightReady = true;
            }
            phase = Layout(planes);
            EvaluateAll(planes, FitSurfaces(planes, intp, true, threads), threads, &phase);
        }
        for (int order : orders) {
            const std::string reason = Unfittable(planes, order, intp);
            if (!reason.empty()) {
                Result r;
                r.order = order;
                r.intp = intp;
                r.reason = reason;
                results.push_back(std::move(r));
                continue;
            }
            std::vector<double> errors;
            const long before = done;
            HeldOut(planes, phase, height, order, chunks, threads,
                    [&](std::size_t finished) {
                        done = before + static_cast<long>(finished);
                        if (options.progress)
                            options.progress(done, total);
                    },
                    &errors);
            results.push_back(
                Assemble(planes, roles, order, intp, errors, phase.first, options.keepErrors));
        }
    }
    return results;
}

Result Validate(const std::vector<Plane>& planes, int order, int intp, const Options& options) {
    return Sweep(planes, {order}, {intp}, options).front();
}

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

CheckResult Check(const std::vector<Plane>& planes, const coftool::CoefficientTable& table) {
    CheckResult result;
    const std::size_t n = table.MatrixElements();
    std::vector<double> all;
    for (const Plane& plane : planes) {
        CheckPlane cp;
        cp.plane = plane.number;
        std::vector<double> own;
        for (const planefile::PlaneSample& s : plane.samples) {
            const double c = std::floor(static_cast<double>(s.x) + 0.5);
            const double r = std::floor(static_cast<double>(s.y) + 0.5);
            if (!(c >= 0.0 && r >= 0.0 && c < table.Width() && r < table.Height())) {
                ++cp.outside;
                continue;
            }
            const std::size_t index = static_cast<std::size_t>(r) *
                                          static_cast<std::size_t>(table.Width()) +
                                      static_cast<std::size_t>(c);
            const double e = coftool::evalpixel(table.values.data() + index, n,
                                                table.MatrixCount(),
                                                static_cast<double>(s.phase)) -
                             static_cast<double>(s.height);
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
    result.all = StatsOf(&all);
    return result;
}

}  // namespace validation
