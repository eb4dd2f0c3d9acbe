/*
 * Reads an acceptance plan and judges the measured clouds it names against its limits. ReadPlan
 * loads the file and works out its folder, and ParsePlan turns the lines into limits and
 * positions, stopping at the first fault. EvaluatePlan then runs MeasurePosition on each position
 * in plan order, which loads the cloud, searches it for the artefact and passes each figure
 * through WithinLimit. Limits are an array indexed by FigureName, with NaN for a limit that was
 * not given, so the enum's order and the array must stay in step.
 */
#include "acceptanceplan.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "cloudinput.h"
#include "inputfile.h"

namespace acceptance {

namespace {

// A plan is a few lines: more than this is not one.
constexpr unsigned long long kMostPlanBytes = 1 << 20;
constexpr int kMostPositions = 10000;

// Returns false so that a caller can report a fault and leave in one statement.
bool Fail(std::string* error, int line, const std::string& text) {
    *error = "line " + std::to_string(line) + ": " + text;
    return false;
}

bool Number(const std::string& word, double* value) {
    if (word.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtod(word.c_str(), &end);
    // The whole word must be used up and the value be finite: "0.1x", "inf" and "nan" are refused,
    // as is a number out of double's range.
    return *end == '\0' && errno != ERANGE && std::isfinite(*value);
}

// Removing '\r' as well lets plans with CR LF line ends parse like the others.
std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

const char* ArtefactName(Artefact artefact) {
    switch (artefact) {
        case Artefact::Sphere:
            return "sphere";
        case Artefact::BallBar:
            return "ballbar";
        case Artefact::Plate:
            return "plate";
    }
    return "?";
}

// ParsePlan compares the names in limit lines with these texts, so a change here changes the plan
// format.
const char* FigureText(FigureName name) {
    switch (name) {
        case FigureName::PF:
            return "PF";
        case FigureName::PS:
            return "PS";
        case FigureName::SD:
            return "SD";
        case FigureName::F:
            return "F";
    }
    return "?";
}

Plan::Plan() {
    for (double& limit : limits)
        limit = std::nan("");
}

// The plan is reset first and filled as lines are read, so after a failure it may hold the part
// before the fault.
bool ParsePlan(const std::string& text, const std::string& folder, Plan* plan,
               std::string* error) {
    *plan = Plan();
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    bool header = false;
    while (std::getline(lines, line)) {
        // Blank and comment lines count too, so the number matches what an editor shows.
        ++number;
        // A '#' starts a comment wherever it stands, so a cloud's name cannot contain one. Without
        // a '#', find gives npos and substr keeps the whole line.
        const std::string content = Trim(line.substr(0, line.find('#')));
        // The header is compared before comments are cut off, so neither a comment nor a blank
        // line may come ahead of it.
        if (!header) {
            // The first line names the format and its version.
            const std::string first = Trim(line);
            double version = 0.0;
            // 15 is the length of "fringecal-plan " with its space. "fringecal-plan 2" gets the
            // message about a newer version; "fringecal-plan 1.0" is not newer but fails the exact
            // comparison below.
            if (first.rfind("fringecal-plan ", 0) == 0 &&
                Number(Trim(first.substr(15)), &version) && version > 1.0) {
                return Fail(error, number,
                            "the plan's format version " + Trim(first.substr(15)) +
                                " is newer than this reader knows (1)");
            }
            if (first != "fringecal-plan 1") {
                return Fail(error, number,
                            "a plan starts with the line \"fringecal-plan 1\", not \"" + first +
                                "\"");
            }
            header = true;
            continue;
        }
        if (content.empty())
            continue;
        std::istringstream words(content);
        std::string keyword;
        words >> keyword;
        if (keyword == "limit") {
            std::string name, value, extra;
            words >> name >> value >> extra;
            double limit = 0.0;
            // A missing value leaves an empty word, which Number refuses; a surplus word lands in
            // extra.
            if (!Number(value, &limit) || !(limit >= 0.0) || !extra.empty())
                return Fail(error, number, "expected \"limit FIGURE MM\" with MM >= 0");
            int which = -1;
            for (int k = 0; k < 4; ++k) {
                if (name == FigureText(static_cast<FigureName>(k)))
                    which = k;
            }
            if (which < 0)
                return Fail(error, number, "unknown figure '" + name + "' (PF, PS, SD or F)");
            // When a figure is given two limits, the later line wins.
            plan->limits[which] = limit;
            continue;
        }
        Position p;
        p.line = number;
        // How many numbers stand before the cloud's name: one for a sphere, two for a ball bar,
        // none for a plate.
        int numbers = 0;
        if (keyword == "sphere") {
            p.artefact = Artefact::Sphere;
            numbers = 1;
        } else if (keyword == "ballbar") {
            p.artefact = Artefact::BallBar;
            numbers = 2;
        } else if (keyword == "plate") {
            p.artefact = Artefact::Plate;
        } else {
            return Fail(error, number,
                        "unknown line '" + keyword + "' (limit, sphere, ballbar or plate)");
        }
        for (int k = 0; k < numbers; ++k) {
            std::string word;
            words >> word;
            double v = 0.0;
            // In "ballbar 20 a.npy" the cloud's name is taken as the distance, and the message
            // quotes it.
            if (!Number(word, &v) || !(v > 0.0)) {
                return Fail(error, number,
                            std::string(k == 0 ? "the diameter" : "the distance") +
                                " must be a positive number of mm, not '" + word + "'");
            }
            (k == 0 ? p.diameter : p.distance) = v;
        }
        std::string rest;
        // The rest of the line is the name, so "bar one.npy" needs no quotes.
        std::getline(words, rest);
        p.cloud = Trim(rest);
        if (p.cloud.empty())
            return Fail(error, number, "the line names no cloud");
        // With the folder "plans", "a.npy" becomes "plans/a.npy"; an absolute path is kept.
        p.path = (p.cloud[0] == '/' || folder.empty()) ? p.cloud : folder + "/" + p.cloud;
        if (static_cast<int>(plan->positions.size()) >= kMostPositions)
            return Fail(error, number, "more positions than a plan may hold");
        plan->positions.push_back(p);
    }
    // Reached without a header only when the text has no lines, as a wrong first line has already
    // returned.
    if (!header)
        return Fail(error, 1, "an empty plan (it starts with \"fringecal-plan 1\")");
    if (plan->positions.empty())
        return Fail(error, number, "the plan names no position to measure");
    return true;
}

bool ReadPlan(const std::string& path, Plan* plan, std::string* error) {
    InputFile file;
    std::string text;
    if (!file.Open(path, kMostPlanBytes, error) || !file.ReadAll(path, &text, error))
        return false;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string why;
    // For "/rig.plan" the part before the slash is empty, which ParsePlan would take as the
    // current folder, so the root is passed instead.
    if (!ParsePlan(text, slash == 0 ? "/" : folder, plan, &why)) {
        *error = path + ", " + why;
        return false;
    }
    return true;
}

bool WithinLimit(FigureName name, double value, double limit) {
    if (std::isnan(limit))
        return true;
    // PS and SD are signed errors and count by magnitude, while PF and F are compared as they are.
    // A value equal to the limit passes.
    const bool absolute = name == FigureName::PS || name == FigureName::SD;
    return (absolute ? std::fabs(value) : value) <= limit;
}

PositionResult MeasurePosition(const Position& position, const double limits[4]) {
    PositionResult result;
    result.position = position;
    Cloud cloud;
    // An early return leaves pass false and the reason in problem, so a position that could not be
    // measured fails.
    if (!ReadCloud(position.path, &cloud, &result.problem))
        return result;
    // Each test adds 0 or 1, so this counts the points whose three coordinates are finite.
    for (const Point& p : cloud.points)
        result.cloudPoints += std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    auto add = [&](FigureName name, double value) {
        Figure f;
        f.name = name;
        f.value = value;
        f.limit = limits[static_cast<int>(name)];
        f.within = WithinLimit(name, value, f.limit);
        result.figures.push_back(f);
    };
    if (position.artefact == Artefact::Plate) {
        PlaneFinding found = FindPlate(cloud.points);
        if (!found.problem.empty()) {
            result.problem = found.problem;
            return result;
        }
        result.plate = std::move(found.plate);
        add(FigureName::F, result.plate.flatness);
    } else {
        SphereSearch search;
        search.diameter = position.diameter;
        // The code below indexes the spheres by this count: both for a ball bar's spacing, the
        // first for a sphere.
        search.count = position.artefact == Artefact::BallBar ? 2 : 1;
        SphereFinding found = FindSpheres(cloud.points, search);
        if (!found.problem.empty()) {
            result.problem = found.problem;
            return result;
        }
        result.spheres = std::move(found.spheres);
        if (position.artefact == Artefact::Sphere) {
            add(FigureName::PF, result.spheres[0].formError);
            add(FigureName::PS, result.spheres[0].sizeError);
        } else {
            add(FigureName::SD,
                SpacingError(result.spheres[0].sphere, result.spheres[1].sphere, position.distance));
        }
    }
    result.pass = true;
    // A figure without a limit has within set, so it cannot fail the position.
    for (const Figure& f : result.figures)
        result.pass = result.pass && f.within;
    return result;
}

PlanResult EvaluatePlan(const Plan& plan) {
    PlanResult result;
    result.pass = true;
    for (const Position& p : plan.positions) {
        // A failed position does not end the loop, so the result has an entry for each position of
        // the plan.
        result.positions.push_back(MeasurePosition(p, plan.limits));
        result.pass = result.pass && result.positions.back().pass;
    }
    return result;
}

}  // namespace acceptance
