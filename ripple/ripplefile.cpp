/*
 * Turns a ripple estimate into JSON text and reads the correction back out of such text. Writing
 * goes from RippleJson to WriteRippleFile, which hands the finished text to replacefile in one
 * piece. Reading goes from ReadRippleFile, which fetches the bytes within a size limit, to
 * ParseRipple, which checks the kind, the version and then each harmonic. The caller's ripple is
 * assigned after the last check, so a refusal leaves it as it was; on failure the reason goes to
 * error, which must point to a string.
 */
#include "ripplefile.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "regularinput.h"
#include "replacefile.h"

namespace ripple {

// A const at namespace scope would be private to this source file; the extern declaration in the
// header is what lets others link to it.
const char kRippleKind[] = "fringecal-ripple";

namespace {

using json = nlohmann::ordered_json;

// A number, or null where it is not finite.
json Number(double v) {
    // Both arms are built as json so that the conditional has a single type.
    return std::isfinite(v) ? json(v) : json(nullptr);
}

}  // namespace

std::string RippleJson(const Estimate& e) {
    // The ordered json type keeps keys in the order they are set, so the text starts with the
    // kind.
    json out;
    out["kind"] = kRippleKind;
    out["version"] = kRippleVersion;
    // Meant for people reading the file; ParseRipple does not look at it.
    out["model"] =
        "measured = true + sum over k of sine_k sin(k w) + cosine_k cos(k w), w = true phase "
        "mod 2 pi; amplitude_k sin(k w + phase_k)";
    out["intp"] = e.intp;
    out["harmonics_fitted"] = e.harmonicsFitted;
    out["slope_rad_per_mm"] = Number(e.slope);
    out["scatter"] = Number(e.scatter);
    out["significant"] = e.significant;
    // The key is there just when there is something to say. ParseRipple does not rely on it and
    // works the question out again from the coefficients.
    if (!e.invertible.empty())
        out["not_invertible"] = e.invertible;
    json harmonics = json::array();
    for (const HarmonicEstimate& h : e.harmonics) {
        json j;
        j["k"] = h.k;
        j["determined"] = h.determined;
        // An undetermined harmonic gets its multiple, the flag and the reason, and no coefficients
        // that might be taken for a result. ParseRipple skips such an entry before it looks for
        // sine and cosine.
        if (!h.determined) {
            j["reason"] = h.reason;
            harmonics.push_back(j);
            continue;
        }
        j["planes"] = h.planes;
        // The library prints a finite double with enough digits to read back as the same value, so
        // the correction survives the file unchanged.
        j["sine"] = h.value.sine;
        j["cosine"] = h.value.cosine;
        // The estimate holds variances; the file gives standard deviations, with the covariance
        // beside them unscaled.
        j["sine_sigma"] = Number(std::sqrt(h.varSine));
        j["cosine_sigma"] = Number(std::sqrt(h.varCosine));
        j["sine_cosine_covariance"] = Number(h.covariance);
        j["amplitude_rad"] = Number(h.amplitude);
        j["amplitude_sigma_rad"] = Number(h.amplitudeSigma);
        j["phase_rad"] = Number(h.phase);
        j["phase_sigma_rad"] = Number(h.phaseSigma);
        j["amplitude_mm"] = Number(h.amplitudeMm);
        j["amplitude_sigma_mm"] = Number(h.amplitudeSigmaMm);
        j["chi_square"] = Number(h.chiSquare);
        j["p_value"] = Number(h.pValue);
        j["significant"] = h.significant;
        harmonics.push_back(j);
    }
    out["harmonics"] = harmonics;
    json planes = json::array();
    for (const PlaneEstimate& p : e.planes) {
        json j;
        j["plane"] = p.plane;
        j["samples"] = p.samples;
        j["used"] = p.used;
        if (!p.reason.empty())
            j["note"] = p.reason;
        if (p.used) {
            j["residual_rms_rad"] = Number(p.residualRms);
            // A value that is not finite becomes null and is not dropped, so the later harmonics
            // keep their places in the list.
            json a = json::array();
            for (double v : p.amplitude)
                a.push_back(Number(v));
            j["amplitude_rad"] = a;
        }
        planes.push_back(j);
    }
    out["planes"] = planes;
    return out.dump(2) + "\n";
}

bool WriteRippleFile(const std::string& path, const Estimate& estimate, std::string* error) {
    const std::string text = RippleJson(estimate);
    std::string why;
    if (!replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), text.data(),
                                text.size(), &why)) {
        *error = "cannot write " + path + ": " + why;
        return false;
    }
    return true;
}

bool ParseRipple(const std::string& text, Ripple* ripple, std::string* error) {
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // turns into an ordinary refusal.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *error = "not a JSON object";
        return false;
    }
    const auto kind = doc.find("kind");
    // The order matters: the type is checked before get, which throws on a value of another type.
    if (kind == doc.end() || !kind->is_string() || kind->get<std::string>() != kRippleKind) {
        *error = std::string("not a ripple file (\"kind\" is not \"") + kRippleKind + "\")";
        return false;
    }
    const auto version = doc.find("version");
    // A version written as 1.0 is refused too, since the library reads it as a floating-point
    // number.
    if (version == doc.end() || !version->is_number_integer() ||
        version->get<long long>() != kRippleVersion) {
        *error = "ripple file version " + (version == doc.end() ? "missing" : version->dump()) +
                 " (this program reads version " + std::to_string(kRippleVersion) + ")";
        return false;
    }
    const auto harmonics = doc.find("harmonics");
    if (harmonics == doc.end() || !harmonics->is_array()) {
        *error = "\"harmonics\" is missing or not a list";
        return false;
    }
    // Harmonics gather here and reach the caller only once the whole list has passed.
    Ripple read;
    std::set<long long> seen;
    for (const json& h : *harmonics) {
        // For an entry that is not an object, k is merely a placeholder; the test below checks
        // is_object first and so never dereferences it.
        const auto k = h.is_object() ? h.find("k") : h.end();
        if (!h.is_object() || k == h.end() || !k->is_number_integer() ||
            k->get<long long>() < 1 || k->get<long long>() > kMostHarmonics) {
            *error = "a harmonic without a whole \"k\" from 1 to " +
                     std::to_string(kMostHarmonics);
            return false;
        }
        const long long multiple = k->get<long long>();
        // Multiples are noted before the determined flag is read, so an undetermined entry counts
        // as well: harmonic 4 listed once as undetermined and once with values is refused.
        if (!seen.insert(multiple).second) {
            *error = "harmonic " + std::to_string(multiple) + " is listed twice";
            return false;
        }
        const auto determined = h.find("determined");
        if (determined != h.end() && !determined->is_boolean()) {
            *error = "harmonic " + std::to_string(multiple) + ": \"determined\" is not true/false";
            return false;
        }
        // The flag may be missing, and the entry then counts as determined.
        if (determined != h.end() && !determined->get<bool>())
            continue;
        const auto sine = h.find("sine");
        const auto cosine = h.find("cosine");
        if (sine == h.end() || cosine == h.end() || !sine->is_number() || !cosine->is_number()) {
            *error = "harmonic " + std::to_string(multiple) + " lacks a number \"sine\" or \"cosine\"";
            return false;
        }
        Harmonic value;
        value.k = static_cast<int>(multiple);
        value.sine = sine->get<double>();
        value.cosine = cosine->get<double>();
        read.harmonics.push_back(value);
    }
    // Checked on the harmonics together, since their slopes add up. A sine of 0.3 at k = 4 has a
    // slope of up to 4 * 0.3 = 1.2, more than the phase's own 1, and is refused. With no harmonics
    // left the rise is 1, so an empty ripple passes and corrects nothing.
    const std::string why = read.NotInvertible();
    if (!why.empty()) {
        *error = "cannot take this ripple out: " + why;
        return false;
    }
    *ripple = read;
    return true;
}

bool ReadRippleFile(const std::string& path, Ripple* ripple, std::string* error) {
    std::string text;
    const regularinput::Status read = regularinput::ReadWhole(path, kMostRippleFileBytes, &text);
    // The text for an oversized file is prepared here, because the limit belongs to this format;
    // Refused is given it together with the status.
    if (read.refusal != regularinput::Refusal::kNone) {
        *error = regularinput::Refused(read, path,
                                       path + " is larger than a ripple file can be (" +
                                           std::to_string(kMostRippleFileBytes) + " bytes)");
        return false;
    }
    std::string why;
    // ParseRipple knows nothing of the path, so it is put in front of the reason here.
    if (!ParseRipple(text, ripple, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace ripple
