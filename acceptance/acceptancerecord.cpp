/*
 * Turns the text of a recorded acceptance run back into an AcceptanceRecord. The text is parsed
 * without exceptions, its kind and version are checked first, and then each field is copied out
 * under one try block, so that a missing or mistyped field ends in a single error message. The
 * caller's record is written only after the last field has been read.
 */
#include "acceptancerecord.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace acceptance {

namespace {

using Json = nlohmann::json;

// A number, or NaN for null.
double NumberOrNaN(const Json& value) {
    return value.is_null() ? std::nan("") : value.get<double>();
}

// Throws rather than returns, so that a failed check inside nested loops lands in the same catch
// block as the JSON library's own errors.
void Require(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error(what);
}

}  // namespace

bool ParseAcceptanceRecord(const std::string& text, const std::string& path,
                           AcceptanceRecord* record, std::string* error) {
    // With exceptions turned off, malformed text gives a discarded value, which the next test
    // refuses along with arrays and bare numbers.
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        *error = path + ": not a JSON object";
        return false;
    }
    const auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string() || *kind != "fringecal-acceptance") {
        *error = path + ": not the figures of coftool acceptance --json (its kind is " +
                 (kind != json.end() && kind->is_string() ? "'" + kind->get<std::string>() + "'"
                                                          : std::string("missing")) +
                 ", expected 'fringecal-acceptance')";
        return false;
    }
    // The version must be stored as an integer: 1 passes, while 1.0 or "1" is refused.
    const auto version = json.find("version");
    if (version == json.end() || !version->is_number_integer() || *version != 1) {
        *error = path + ": fringecal-acceptance of a version this program does not read "
                        "(expected 1)";
        return false;
    }
    // Filled locally, so that a failure halfway leaves *record as it was.
    AcceptanceRecord r;
    try {
        // Null is let through as NaN, the mark for a figure or limit that was not given; strings
        // and booleans are refused.
        const auto number = [](const Json& v, const char* what) {
            Require(v.is_number() || v.is_null(), std::string(what) + " is not a number");
            return NumberOrNaN(v);
        };
        Require(json.at("pass").is_boolean(), "'pass' is not true or false");
        r.pass = json.at("pass").get<bool>();
        const Json& limits = json.at("limits");
        // This order fixes which slot of limits holds which figure, and it must match the order
        // given at AcceptanceRecord.
        const char* names[] = {"PF", "PS", "SD", "F"};
        for (int k = 0; k < 4; ++k)
            r.limits[k] = number(limits.at(names[k]), names[k]);
        Require(json.at("positions").is_array(), "'positions' is not a list");
        for (const Json& p : json.at("positions")) {
            RecordedPosition position;
            Require(p.at("line").is_number_integer(), "a position's 'line' is not a whole number");
            position.line = p.at("line").get<int>();
            position.artefact = p.at("artefact").get<std::string>();
            position.cloud = p.at("cloud").get<std::string>();
            position.pass = p.at("pass").get<bool>();
            // The key must be present even for a measured position, where it is null and problem
            // stays empty.
            if (!p.at("problem").is_null())
                position.problem = p.at("problem").get<std::string>();
            Require(p.at("figures").is_array(), "a position's 'figures' is not a list");
            for (const Json& f : p.at("figures")) {
                RecordedFigure figure;
                figure.name = f.at("name").get<std::string>();
                figure.value = number(f.at("value"), "a figure's value");
                figure.limit = number(f.at("limit"), "a figure's limit");
                figure.within = f.at("within").get<bool>();
                position.figures.push_back(figure);
            }
            r.positions.push_back(position);
        }
    } catch (const std::exception& e) {
        *error = path + ": not a whole fringecal-acceptance record: " + e.what();
        return false;
    }
    *record = r;
    return true;
}

}  // namespace acceptance
