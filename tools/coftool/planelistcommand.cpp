/*
 * Lists what the numbered plane files of a folder hold, as a printed table and, on request, as
 * JSON. ListPlanesCommand first reads the files into memory through ReadPlane, so a file that
 * cannot be read ends the command before any row is printed. Each plane is then reduced by ListOf,
 * which takes the ranges itself and the steps from Spacing, while the command widens one table
 * size over all planes. The JSON text grows in the same loop as the rows and is saved last, so a
 * failed save comes after the complete table.
 */
#include "planelistcommand.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "planefile.h"
#include "regularinput.h"
#include "replacefile.h"

namespace coftool {

const char kListPlanesHelp[] =
    "usage: coftool listplanes PLANEDIR [--planes N] [--json FILE]\n"
    "\n"
    "Reads plane1.txt, plane2.txt, ... of PLANEDIR with the builder's reader (up\n"
    "to the first missing one, or exactly N; each must be a regular file, and a\n"
    "plane without samples is listed with none) and prints a line per plane: its\n"
    "sample count, the range of its heights and of its sample positions, and the\n"
    "spacing of the positions (the smallest gap between distinct columns and\n"
    "rows).  The table that the samples span is one spacing beyond the last\n"
    "sample: its size is printed last.  --json writes the same as\n"
    "{\"planes\": [{\"plane\", \"count\", \"zmin\", \"zmax\", \"xmin\", \"xmax\", \"ymin\",\n"
    "\"ymax\", \"xstep\", \"ystep\"}], \"width\", \"height\"}.\n";

namespace {

// One row of the listing. The initial values are what a plane without samples reports: zero ranges
// and steps of 1.
struct Listed {
    int plane = 0;
    std::size_t count = 0;
    double zmin = 0, zmax = 0, xmin = 0, xmax = 0, ymin = 0, ymax = 0, xstep = 1, ystep = 1;
};

// The smallest positive gap between distinct values; 1 when there is none,
// and never below 1 (samples lie on pixels).
double Spacing(std::vector<float> values) {
    // Sorting brings equal values together and puts the smallest gap between neighbours: 4, 0, 2,
    // 2 becomes 0, 2, 2, 4 with gaps 2, 0 and 2, so the step is 2.
    std::sort(values.begin(), values.end());
    double step = 0;
    for (std::size_t k = 1; k < values.size(); ++k) {
        const double gap = static_cast<double>(values[k]) - values[k - 1];
        // Duplicates give a gap of 0 and are passed over, which leaves step == 0 free to mean that
        // no gap has been found yet.
        if (gap > 0 && (step == 0 || gap < step))
            step = gap;
    }
    // A smallest gap of 0.5 is reported as 1, as is a list with fewer than two distinct values.
    return step == 0 ? 1.0 : std::max(1.0, step);
}

// The number is kept beside the samples because ListOf sees only this struct and takes the row's
// plane number from it.
struct PlaneFile {
    int number = 0;
    std::vector<tablebuilder::planefile::PlaneSample> samples;
};

// plane<k>.txt of folder, read as the builder reads it; false with the reason
// when it cannot be read, or is not a regular file.  missing tells a file
// that does not exist.
bool ReadPlane(const std::string& folder, int k, PlaneFile* plane, std::string* buffer,
               bool* missing, std::string* error) {
    const std::string path = folder + "/plane" + std::to_string(k) + ".txt";
    plane->number = k;
    plane->samples.clear();
    *missing = false;
    regularinput::Status status;
    const int fd = regularinput::Open(path, UINT64_MAX, &status);
    // Tested before fd because only this refusal is reported with an errno. ENOENT alone sets
    // missing, so a file that exists but cannot be opened, for lack of permission say, is not
    // taken for the end of the list.
    if (status.refusal == regularinput::Refusal::kCannotOpen) {
        *missing = status.error == ENOENT;
        *error = path + ": " + std::strerror(status.error);
        return false;
    }
    if (fd < 0) {
        *error = path + " is not a regular file";
        return false;
    }
    // On success the stream owns fd and fclose closes both; on failure fd is still open and has to
    // be closed separately.
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    tablebuilder::planefile::ReadSamples(file, &plane->samples, buffer);
    std::fclose(file);
    return true;
}

// Makes one pass for the ranges and collects the columns and rows as separate lists, since each
// axis has its own spacing.
Listed ListOf(const PlaneFile& plane) {
    Listed l;
    l.plane = plane.number;
    l.count = plane.samples.size();
    std::vector<float> xs, ys;
    xs.reserve(l.count);
    ys.reserve(l.count);
    bool first = true;
    for (const auto& s : plane.samples) {
        // The first sample replaces the zero defaults. Without this, heights of 5 to 7 would be
        // listed with a minimum of 0.
        if (first) {
            l.zmin = l.zmax = s.height;
            l.xmin = l.xmax = s.x;
            l.ymin = l.ymax = s.y;
            first = false;
        }
        l.zmin = std::min<double>(l.zmin, s.height);
        l.zmax = std::max<double>(l.zmax, s.height);
        l.xmin = std::min<double>(l.xmin, s.x);
        l.xmax = std::max<double>(l.xmax, s.x);
        l.ymin = std::min<double>(l.ymin, s.y);
        l.ymax = std::max<double>(l.ymax, s.y);
        xs.push_back(s.x);
        ys.push_back(s.y);
    }
    // The lists are not used again, so they are moved into Spacing, which sorts its own parameter.
    l.xstep = Spacing(std::move(xs));
    l.ystep = Spacing(std::move(ys));
    return l;
}

}  // namespace

int ListPlanesCommand(int argc, char** argv) {
    const char* cmd = "listplanes";
    Parsed p = ParseArgs(argc, argv, {{"--planes", 1}, {"--json", 1}});
    if (p.help)
        return Help(kListPlanesHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 1)
        return Usage(cmd, "expected one folder of plane files");
    // Zero stands for no --planes option: read up to the first missing file.
    int count = 0;
    if (const std::vector<std::string>* v = p.Option("--planes")) {
        char* end = nullptr;
        const long n = std::strtol(v->at(0).c_str(), &end, 10);
        // The end pointer catches trailing text such as 12x. A number too large for long comes
        // back from strtol as LONG_MAX and fails the upper bound, which also makes the cast to int
        // lossless.
        if (v->at(0).empty() || *end != '\0' || n < 1 || n > 1000000)
            return Usage(cmd, "--planes takes a whole number from 1, not '" + v->at(0) + "'");
        count = static_cast<int>(n);
    }
    std::vector<PlaneFile> planes;
    std::string error, buffer;
    for (int k = 1; count == 0 || k <= count; ++k) {
        PlaneFile plane;
        bool missing = false;
        if (!ReadPlane(p.positional[0], k, &plane, &buffer, &missing, &error)) {
            // A missing file ends the list only when no count was given and at least plane 1 was
            // read. A missing plane1.txt, or a gap within the first N of --planes N, is a failure.
            if (missing && count == 0 && k > 1)
                break;
            return Failure(cmd, error);
        }
        planes.push_back(std::move(plane));
    }
    // Starts at one by one, the size that a plane without samples also gives (0 + 1), so such
    // planes never enlarge the table.
    double width = 1, height = 1;
    std::string json = "{\"planes\": [";
    std::printf("%-6s %10s %12s %12s %17s %17s %6s %6s\n", "plane", "samples", "zmin", "zmax",
                "columns", "rows", "xstep", "ystep");
    for (std::size_t k = 0; k < planes.size(); ++k) {
        const Listed l = ListOf(planes[k]);
        // Columns 0, 2 and 4 have xmax 4 and xstep 2, giving a width of 6. Fractional positions
        // round up, and the widest plane decides.
        width = std::max(width, std::ceil(l.xmax + l.xstep));
        height = std::max(height, std::ceil(l.ymax + l.ystep));
        std::printf("%-6d %10zu %12.6g %12.6g %8.6g-%-8.6g %8.6g-%-8.6g %6.6g %6.6g\n", l.plane,
                    l.count, l.zmin, l.zmax, l.xmin, l.xmax, l.ymin, l.ymax, l.xstep, l.ystep);
        // The separator goes before each object except the first, so the array has no trailing
        // comma.
        json += std::string(k ? ", " : "") + "{\"plane\": " + std::to_string(l.plane) +
                ", \"count\": " + std::to_string(l.count) + ", \"zmin\": " + JsonNumber(l.zmin) +
                ", \"zmax\": " + JsonNumber(l.zmax) + ", \"xmin\": " + JsonNumber(l.xmin) +
                ", \"xmax\": " + JsonNumber(l.xmax) + ", \"ymin\": " + JsonNumber(l.ymin) +
                ", \"ymax\": " + JsonNumber(l.ymax) + ", \"xstep\": " + JsonNumber(l.xstep) +
                ", \"ystep\": " + JsonNumber(l.ystep) + "}";
    }
    std::printf("table %.0f x %.0f (columns x rows) from the samples' extent\n", width, height);
    json += "], \"width\": " + JsonNumber(width) + ", \"height\": " + JsonNumber(height) + "}\n";
    if (const std::vector<std::string>* v = p.Option("--json")) {
        if (!replacefile::SaveBytes(v->at(0).c_str(), replacefile::OutputFileOptions(),
                                    json.data(), json.size(), &error))
            return Failure(cmd, error);
    }
    return 0;
}

}  // namespace coftool
