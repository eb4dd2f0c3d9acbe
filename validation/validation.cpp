#include "validation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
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
#include "surfaceterms.h"

namespace validation {

namespace {

using tablebuilder::FillXExponents;
using tablebuilder::FillYExponents;
using tablebuilder::IntegerPower;

// The builder fits each pixel's polynomial to the phase divided by 64 and
// stores coefficient k divided by 64^k.
constexpr double kPhaseScale = 0.015625;
constexpr double kPhaseUnscale = 64.0;
// Terms of a plane's height surface: a plane in x and y.
constexpr int kHeightTerms = 3;
// Samples of one plane handed to a thread at a time, at most.
constexpr std::size_t kChunk = 512;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

int ThreadCount(int requested) {
    return requested > 0 ? requested : tablebuilder::EveryCore();
}

// The distinct positions of every plane's samples (planes are often sampled
// at the same positions), so that each surface is evaluated once at each.
struct Positions {
    std::vector<std::size_t> first;  // index of each plane's first sample
    std::size_t total = 0;           // samples of all planes
    std::vector<std::size_t> at;     // each sample's position, by first[k] + s
    std::vector<SurfacePoint> points;  // the distinct positions (value unused)
    // xPowers[e * points.size() + p] = IntegerPower(x of position p, e) for
    // e = 0..top, yPowers likewise: what every surface's terms need.
    int top = 0;
    std::unique_ptr<float[]> xPowers, yPowers;
};

// The largest exponent of x or y in the first terms terms.
int TopExponent(int terms) {
    std::vector<int> x(static_cast<std::size_t>(terms) + 1), y(x.size());
    FillXExponents(x.data(), terms);
    FillYExponents(y.data(), terms);
    int top = 0;
    for (int k = 1; k <= terms; ++k)
        top = std::max(top, std::max(x[k], y[k]));
    return top;
}

std::uint64_t PositionKey(float x, float y) {
    std::uint32_t xb, yb;
    std::memcpy(&xb, &x, 4);
    std::memcpy(&yb, &y, 4);
    return static_cast<std::uint64_t>(xb) << 32 | yb;
}

// A sample where the same sample of the plane before lies takes its
// position; the others are looked up by their bits in an open hash table,
// kept at most half full.
Positions Layout(const std::vector<Plane>& planes) {
    Positions e;
    for (const Plane& p : planes) {
        e.first.push_back(e.total);
        e.total += p.samples.size();
    }
    e.at.resize(e.total);
    constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
    int bits = 0;
    std::vector<std::size_t> slots;
    auto slotOf = [&](std::uint64_t key) {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    };
    auto grow = [&] {
        ++bits;
        while ((std::size_t{1} << bits) < 2 * (e.points.size() + 1))
            ++bits;
        slots.assign(std::size_t{1} << bits, kEmpty);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t q = 0; q < e.points.size(); ++q) {
            std::size_t slot = slotOf(PositionKey(e.points[q].x, e.points[q].y));
            while (slots[slot] != kEmpty)
                slot = (slot + 1) & mask;
            slots[slot] = q;
        }
    };
    grow();
    for (std::size_t k = 0; k < planes.size(); ++k) {
        const std::vector<planefile::PlaneSample>& own = planes[k].samples;
        const std::vector<planefile::PlaneSample>* before = k > 0 ? &planes[k - 1].samples : nullptr;
        for (std::size_t s = 0; s < own.size(); ++s) {
            const std::uint64_t key = PositionKey(own[s].x, own[s].y);
            if (before && s < before->size() &&
                PositionKey((*before)[s].x, (*before)[s].y) == key) {
                e.at[e.first[k] + s] = e.at[e.first[k - 1] + s];
                continue;
            }
            if (2 * (e.points.size() + 1) > slots.size())
                grow();
            const std::size_t mask = slots.size() - 1;
            std::size_t slot = slotOf(key);
            for (;; slot = (slot + 1) & mask) {
                if (slots[slot] == kEmpty) {
                    slots[slot] = e.points.size();
                    e.points.push_back(SurfacePoint{own[s].x, own[s].y, 0.0f});
                    break;
                }
                const SurfacePoint& q = e.points[slots[slot]];
                if (PositionKey(q.x, q.y) == key)
                    break;
            }
            e.at[e.first[k] + s] = slots[slot];
        }
    }
    return e;
}

// One unit of held-out work: some samples of plane k, for every order of one
// intp_order.  Fits whose data are alike take the same path through the
// decomposition and so stay side by side: a plane's samples are handed out in
// the order of their phase.
struct Chunk {
    std::size_t plane;
    std::size_t begin, end;  // the range of the plane's phase order
};

// The work arrays of one thread, kept from item to item.
struct Scratch {
    std::vector<float> xs, ys;
    std::vector<double> coefficients, chisq;
    std::vector<std::unique_ptr<PolyFitBatch>> fits;  // by order

    PolyFitBatch& Fits(int points, int order) {
        if (fits.size() <= static_cast<std::size_t>(order))
            fits.resize(static_cast<std::size_t>(order) + 1);
        std::unique_ptr<PolyFitBatch>& f = fits[static_cast<std::size_t>(order)];
        if (!f)
            f = std::make_unique<PolyFitBatch>(points, order);
        return *f;
    }
};

// A setting's held-out errors: errors[first[k] + s] for sample s of plane k.
struct OrderErrors {
    int order;
    double* errors;
};

// The held-out errors of the samples sequence[0..count-1] of plane k for
// every order of orders, through the other planes' surfaces in phases and
// heights.  The surfaces' values are gathered once for all orders.
void HeldOut(const std::vector<Plane>& planes, const Positions& positions, const float* phases,
             const float* heights, std::size_t k, const std::size_t* sequence, std::size_t count,
             const std::vector<OrderErrors>& orders, Scratch* scratch) {
    const std::size_t n = planes.size();
    const int points = static_cast<int>(n) - 1;
    const std::size_t stride = positions.points.size();
    // Column c holds sample sequence[c]: the other planes' surfaces, in plane
    // order, as rows of single-precision values.
    scratch->xs.resize(static_cast<std::size_t>(points) * count);
    scratch->ys.resize(scratch->xs.size());
    float* xs = scratch->xs.data();
    float* ys = scratch->ys.data();
    const std::size_t* at = positions.at.data() + positions.first[k];
    for (std::size_t i = 0, j = 0; i < n; ++i) {
        if (i == k)
            continue;
        const float* phase = phases + i * stride;
        const float* height = heights + i * stride;
        float* x = xs + j * count;
        float* y = ys + j * count;
        for (std::size_t c = 0; c < count; ++c) {
            const std::size_t p = at[sequence[c]];
            x[c] = phase[p];
            y[c] = height[p];
        }
        ++j;
    }
    const std::vector<planefile::PlaneSample>& own = planes[k].samples;
    for (const OrderErrors& setting : orders) {
        const int order = setting.order;
        double* errors = setting.errors + positions.first[k];
        scratch->coefficients.resize(static_cast<std::size_t>(order) * count);
        scratch->chisq.resize(count);
        const double* coefficients = scratch->coefficients.data();
        int unfitted = 0;
        // A column that cannot be decomposed (a phase, or a power of it, that
        // is not finite) gets not-a-number coefficients, so its error is not
        // a number either and it is left out of the statistics.
        if (count == 0 ||
            !scratch->Fits(points, order)
                 .Fit(PolyFitColumns{xs, ys, count, kPhaseScale}, static_cast<int>(count),
                      PolyFitResults{scratch->coefficients.data(), count, scratch->chisq.data()},
                      &unfitted)) {
            for (std::size_t c = 0; c < count; ++c)
                errors[sequence[c]] = kNaN;
            continue;
        }
        double a[65];
        std::vector<double> more;
        double* coefficient = a;
        if (order > 64) {
            more.resize(static_cast<std::size_t>(order) + 1);
            coefficient = more.data();
        }
        for (std::size_t c = 0; c < count; ++c) {
            for (int j = 1; j <= order; ++j)
                coefficient[j] = coefficients[static_cast<std::size_t>(j - 1) * count + c];
            const planefile::PlaneSample& sample = own[sequence[c]];
            errors[sequence[c]] =
                TableHeight(coefficient, order, static_cast<double>(sample.phase)) -
                static_cast<double>(sample.height);
        }
    }
}

// The statistics of plane k's held-out errors (its finite ones), and its
// count of samples that could not be fitted.
std::size_t PlaneStats(const std::vector<Plane>& planes, std::size_t k, const double* errors,
                       const std::vector<std::size_t>& first, bool keepErrors,
                       PlaneResult* plane) {
    const std::size_t size = planes[k].samples.size();
    const double* own = errors + first[k];
    std::vector<double> finite;
    finite.reserve(size);
    for (std::size_t s = 0; s < size; ++s) {
        if (std::isfinite(own[s]))
            finite.push_back(own[s]);
    }
    if (keepErrors)
        plane->errors.assign(own, own + size);
    const std::size_t unfitted = size - finite.size();
    plane->stats = StatsOf(&finite);
    return unfitted;
}

// The statistics over every interior plane's finite held-out errors, in
// plane order.
Stats InteriorStats(const std::vector<Plane>& planes, const std::vector<Role>& roles,
                    const double* errors, const std::vector<std::size_t>& first) {
    std::size_t size = 0;
    for (std::size_t k = 0; k < planes.size(); ++k) {
        if (roles[k] == Role::Interior)
            size += planes[k].samples.size();
    }
    std::vector<double> interior;
    interior.reserve(size);
    for (std::size_t k = 0; k < planes.size(); ++k) {
        if (roles[k] != Role::Interior)
            continue;
        const double* own = errors + first[k];
        for (std::size_t s = 0; s < planes[k].samples.size(); ++s) {
            if (std::isfinite(own[s]))
                interior.push_back(own[s]);
        }
    }
    return StatsOf(&interior);
}

}  // namespace

bool ReadPlanes(const std::string& folder, int count, std::vector<Plane>* planes,
                std::string* error, tablebuilder::ThreadPool* pool,
                tablebuilder::PlaneFolderFailure* failure) {
    planes->clear();
    tablebuilder::PlaneSetOptions options;
    options.folder = folder;
    options.count = count;
    options.pool = pool;
    std::vector<tablebuilder::PlaneRead> read;
    if (!tablebuilder::ReadPlaneFolder(options, &read, error, failure))
        return false;
    std::vector<Plane> result;
    for (tablebuilder::PlaneRead& r : read) {
        Plane plane;
        plane.number = r.number;
        plane.path = r.path;
        plane.samples = std::move(r.samples);
        double sum = 0.0;
        for (const planefile::PlaneSample& s : plane.samples)
            sum += static_cast<double>(s.height);
        plane.meanHeight = sum / static_cast<double>(plane.samples.size());
        result.push_back(std::move(plane));
    }
    *planes = std::move(result);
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
    s.p99 = evaluation::percentile(errors, 0.99);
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
        return "order " + std::to_string(order) + " needs at least " + std::to_string(order + 1LL) +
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
    return evaluation::evalpixel(c, 1, order, phase);
}

std::vector<Result> Sweep(const std::vector<Plane>& planes, const std::vector<int>& orders,
                          const std::vector<int>& intps, const Options& options) {
    const int threads = ThreadCount(options.threads);
    std::unique_ptr<tablebuilder::ThreadPool> ownPool;
    tablebuilder::ThreadPool* pool = options.pool;
    if (pool == nullptr) {
        ownPool = std::make_unique<tablebuilder::ThreadPool>(threads - 1);
        pool = ownPool.get();
    }
    const std::vector<Role> roles = AssignRoles(planes);
    const std::size_t n = planes.size();

    // The settings in their order, and the intp_orders that any fittable
    // setting needs.
    struct Setting {
        int order, intp;
        std::string reason;
        std::size_t surfaces;  // index into the phase surfaces' sets
    };
    std::vector<Setting> settings;
    std::vector<int> fittedIntps;
    for (int intp : intps) {
        for (int order : orders) {
            Setting setting{order, intp, Unfittable(planes, order, intp), 0};
            if (setting.reason.empty()) {
                auto found = std::find(fittedIntps.begin(), fittedIntps.end(), intp);
                setting.surfaces = static_cast<std::size_t>(found - fittedIntps.begin());
                if (found == fittedIntps.end())
                    fittedIntps.push_back(intp);
            }
            settings.push_back(std::move(setting));
        }
    }
    std::vector<std::size_t> fitted;  // indices of the fittable settings
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (settings[i].reason.empty())
            fitted.push_back(i);
    }
    std::vector<Result> results(settings.size());
    for (std::size_t i = 0; i < settings.size(); ++i) {
        results[i].order = settings[i].order;
        results[i].intp = settings[i].intp;
        results[i].reason = settings[i].reason;
    }
    if (fitted.empty())
        return results;

    // The work, in four stages, each shared by the threads:
    //   surfaces  the distinct positions and their powers, and every surface
    //             (the phase surfaces of each intp_order, then the height
    //             planes as the last set), the largest first;
    //   values    each fitted surface at every position, and each plane's
    //             samples in the order of their phase;
    //   held-out  the chunks of every intp_order's set: every order of that
    //             intp_order from the values gathered once;
    //   stats     each setting's interior summary and per-plane figures.
    const bool endPlanes = options.endPlanes;
    const std::size_t sets = fittedIntps.size() + 1;  // the last: height planes
    const std::size_t heightSet = fittedIntps.size();
    std::vector<int> terms(sets);
    for (std::size_t set = 0; set < sets; ++set)
        terms[set] = set == heightSet ? kHeightTerms : fittedIntps[set];
    std::vector<std::size_t> bySize(sets);  // the sets, most terms first
    for (std::size_t set = 0; set < sets; ++set)
        bySize[set] = set;
    std::stable_sort(bySize.begin(), bySize.end(),
                     [&](std::size_t p, std::size_t q) { return terms[p] > terms[q]; });
    const std::size_t surfaceCount = sets * n;  // surface i: set bySize[i / n], plane i % n
    std::vector<std::unique_ptr<PolynomialSurface>> surfaces(surfaceCount);

    Positions positions;
    std::vector<std::unique_ptr<float[]>> values(sets);  // [i * points + p]
    std::vector<std::vector<std::size_t>> sequences(n);
    std::vector<Chunk> chunks;
    std::size_t perSetting = 0;  // held-out fits of one setting
    for (std::size_t k = 0; k < n; ++k) {
        if (!endPlanes && roles[k] == Role::End)
            continue;
        const std::size_t size = planes[k].samples.size();
        const std::size_t pieces = (size + kChunk - 1) / kChunk;
        for (std::size_t c = 0; c < pieces; ++c)
            chunks.push_back(Chunk{k, size * c / pieces, size * (c + 1) / pieces});
        perSetting += size;
    }
    std::size_t samples = 0;  // of all planes, each setting's errors
    for (const Plane& p : planes)
        samples += p.samples.size();
    std::vector<std::unique_ptr<double[]>> errors(settings.size());
    std::vector<std::vector<OrderErrors>> bySurfaces(fittedIntps.size());
    for (std::size_t i : fitted) {
        errors[i].reset(new double[std::max<std::size_t>(samples, 1)]);
        bySurfaces[settings[i].surfaces].push_back(OrderErrors{settings[i].order, errors[i].get()});
    }
    for (std::size_t i : fitted) {
        results[i].fitted = true;
        results[i].planes.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            results[i].planes[k].plane = planes[k].number;
            results[i].planes[k].role = roles[k];
        }
    }
    std::vector<std::size_t> unfitted(fitted.size() * n, 0);
    std::vector<Scratch> scratch(static_cast<std::size_t>(threads));

    const std::size_t statsItems = n + 1;  // the summary, then each plane
    std::atomic<std::size_t> heldOutDone{0};
    const std::size_t heldOutItems = fittedIntps.size() * chunks.size();

    auto layout = [&] {
        positions = Layout(planes);
        const std::size_t count = positions.points.size();
        for (std::size_t set = 0; set < sets; ++set) {
            values[set].reset(new float[n * count]);
            positions.top = std::max(positions.top, TopExponent(terms[set]));
        }
        const std::size_t powers = static_cast<std::size_t>(positions.top + 1) * count;
        positions.xPowers.reset(new float[powers]);
        positions.yPowers.reset(new float[powers]);
        for (int e = 0; e <= positions.top; ++e) {
            float* x = positions.xPowers.get() + static_cast<std::size_t>(e) * count;
            float* y = positions.yPowers.get() + static_cast<std::size_t>(e) * count;
            for (std::size_t p = 0; p < count; ++p) {
                x[p] = IntegerPower(positions.points[p].x, e);
                y[p] = IntegerPower(positions.points[p].y, e);
            }
        }
    };
    auto fit = [&](std::size_t i) {
        const std::size_t set = bySize[i / n], k = i % n;
        auto surface = std::make_unique<PolynomialSurface>();
        for (const planefile::PlaneSample& s : planes[k].samples)
            surface->AddPoint(SurfacePoint{s.x, s.y, set == heightSet ? s.height : s.phase});
        double error = 0.0;
        surface->Fit(terms[set], error);
        surfaces[i] = std::move(surface);
    };
    auto evaluate = [&](std::size_t i) {
        const std::size_t set = bySize[i / n], k = i % n;
        const std::size_t count = positions.points.size();
        surfaces[i]->EvaluatePowers(positions.xPowers.get(), positions.yPowers.get(), count,
                                    count, values[set].get() + k * count);
        surfaces[i].reset();
    };
    auto sort = [&](std::size_t k) {
        if (!endPlanes && roles[k] == Role::End)
            return;
        const std::vector<planefile::PlaneSample>& own = planes[k].samples;
        std::vector<std::size_t>& sequence = sequences[k];
        sequence.resize(own.size());
        for (std::size_t s = 0; s < own.size(); ++s)
            sequence[s] = s;
        std::sort(sequence.begin(), sequence.end(),
                  [&](std::size_t p, std::size_t q) { return own[p].phase < own[q].phase; });
    };
    auto heldOut = [&](std::size_t set, std::size_t c, int worker) {
        const Chunk& chunk = chunks[c];
        HeldOut(planes, positions, values[set].get(), values[heightSet].get(), chunk.plane,
                sequences[chunk.plane].data() + chunk.begin, chunk.end - chunk.begin,
                bySurfaces[set], &scratch[static_cast<std::size_t>(worker)]);
    };
    auto stats = [&](std::size_t f, std::size_t item) {
        const std::size_t i = fitted[f];
        if (item == 0) {
            results[i].heldout = InteriorStats(planes, roles, errors[i].get(), positions.first);
            return;
        }
        const std::size_t k = item - 1;
        PlaneResult& plane = results[i].planes[k];
        if (!endPlanes && roles[k] == Role::End) {
            std::vector<double> none;  // not fitted: no figures
            plane.stats = StatsOf(&none);
            return;
        }
        unfitted[f * n + k] =
            PlaneStats(planes, k, errors[i].get(), positions.first, options.keepErrors, &plane);
    };

    const long total = static_cast<long>(fitted.size() * perSetting);
    auto report = [&](std::size_t done) {
        if (options.progress && heldOutItems > 0) {
            options.progress(static_cast<long>(static_cast<double>(total) *
                                               static_cast<double>(done) /
                                               static_cast<double>(heldOutItems)),
                             total);
        }
    };
    auto stage = [&](std::size_t count, const std::function<void(std::size_t, int)>& item) {
        tablebuilder::ParallelFor(pool, static_cast<int>(count), threads,
                                  [&](int i, int thread) { item(static_cast<std::size_t>(i), thread); });
    };
    stage(surfaceCount + 1, [&](std::size_t i, int) {
        if (i == 0)
            layout();
        else
            fit(i - 1);
    });
    stage(surfaceCount + n, [&](std::size_t i, int) {
        if (i < surfaceCount)
            evaluate(i);
        else
            sort(i - surfaceCount);
    });
    stage(heldOutItems, [&](std::size_t i, int thread) {
        heldOut(i / chunks.size(), i % chunks.size(), thread);
        const std::size_t done = heldOutDone.fetch_add(1) + 1;
        if (thread == 0)
            report(done);
    });
    report(heldOutDone.load());
    stage(fitted.size() * statsItems,
          [&](std::size_t i, int) { stats(i / statsItems, i % statsItems); });

    for (std::size_t f = 0; f < fitted.size(); ++f) {
        for (std::size_t k = 0; k < n; ++k)
            results[fitted[f]].unfitted += unfitted[f * n + k];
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

CheckResult Check(const std::vector<Plane>& planes, const coefficientfile::Table& table) {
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
            const std::size_t index =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(table.Width()) +
                static_cast<std::size_t>(c);
            const double e =
                evaluation::evalpixel(table.values.data() + index, n, table.MatrixCount(),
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
