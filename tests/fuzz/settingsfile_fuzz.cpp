// Fuzz target: the settings file's reader (fringecal-settings 1) on arbitrary
// text.
//
// Besides the sanitizers' checks: a refused text is refused with one line
// naming the file and a line of it; an accepted one gives settings within
// their ranges, which its own format gives back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settingsfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    settingsfile::Settings s;
    std::string error;
    if (!settingsfile::Parse(text, "fuzz.settings", &s, &error)) {
        if (error.rfind("fuzz.settings, line ", 0) != 0 || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    const auto within = [](int v, int high) { return v == 0 || (v >= 1 && v <= high); };
    if (!within(s.width, 1048576) || !within(s.height, 1048576) || !within(s.order, 1000) ||
        !within(s.intpOrder, 1000))
        std::abort();
    settingsfile::Settings back;
    if (!settingsfile::Parse(settingsfile::Format(s), "again", &back, &error) ||
        settingsfile::Format(back) != settingsfile::Format(s))
        std::abort();
    return 0;
}
