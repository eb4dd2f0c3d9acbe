/*
 * Checks one settings file by reading it and prints the settings it gives, as settingsfile::Format
 * writes them or as a single JSON line assembled here. Printing waits until Read has succeeded, so
 * a refused file leaves no partial output on stdout.
 */
#include "settingscommand.h"

#include <cstdio>
#include <string>

#include "cli.h"
#include "settingsfile.h"

namespace coftool {

const char kSettingsHelp[] =
    "usage: coftool settings FILE [--json]\n"
    "\n"
    "Reads a settings file (fringecal-settings 1: width, height, order, intp_order,\n"
    "table, folder; see docs/file-formats.md) and prints the settings it gives, or\n"
    "the line it refuses and why (status 1).  --json prints them as one JSON object\n"
    "{\"kind\": \"fringecal-settings\", \"version\": 1, KEY: VALUE...} with the keys given.\n";

int SettingsCommand(int argc, char** argv) {
    const char* cmd = "settings";
    Parsed p = ParseArgs(argc, argv, {{"--json", 0}});
    if (p.help)
        return Help(kSettingsHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 1)
        return Usage(cmd, "expected one settings file");
    settingsfile::Settings s;
    std::string error;
    if (!settingsfile::Read(p.positional[0], &s, &error))
        return Failure(cmd, error);
    if (p.Option("--json") == nullptr) {
        std::fputs(settingsfile::Format(s).c_str(), stdout);
        return 0;
    }
    std::string json = "{\"kind\": \"fringecal-settings\", \"version\": 1";
    const struct {
        const char* key;
        int value;
    } numbers[] = {{"width", s.width}, {"height", s.height}, {"order", s.order},
                   {"intp_order", s.intpOrder}};
    for (const auto& n : numbers) {
        // Zero stands for a key that the file did not give, so width 640 with order 0 adds
        // "width": 640 and no order at all.
        if (n.value != 0)
            json += std::string(", \"") + n.key + "\": " + std::to_string(n.value);
    }
    // JsonString has to supply the value's quotation marks, since only the key is quoted here; an
    // empty string counts as not given.
    if (!s.table.empty())
        json += ", \"table\": " + JsonString(s.table);
    if (!s.folder.empty())
        json += ", \"folder\": " + JsonString(s.folder);
    std::printf("%s}\n", json.c_str());
    return 0;
}

}  // namespace coftool
