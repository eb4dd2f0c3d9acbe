// Fuzz target: the manifest grammar and the recordings manifest's rules on
// arbitrary text.
//
// Besides the sanitizers' checks: a manifest that parses has entries with one
// number a number column, line numbers that rise within the text, and the
// positions made of it hold every entry once, coarsest count 1 first.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "manifest.h"
#include "recordingset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    recordings::Manifest manifest;
    std::string error;
    if (!recordings::ParseManifest(text, recordings::RecordingsSchema(), "m.txt", "dir", &manifest, &error)) {
        if (error.compare(0, 5, "m.txt") != 0)
            std::abort();
        return 0;
    }
    int last = 1;
    for (const recordings::ManifestEntry& e : manifest.entries) {
        const bool absolute = !e.path.empty() && e.path[0] == '/';
        if (e.numbers.size() != 2 || e.line <= last || e.path.empty() ||
            (!absolute && e.resolved.compare(0, 4, "dir/") != 0))
            std::abort();
        last = e.line;
    }
    manifest.path = "m.txt";
    recordings::RecordingSet set;
    if (!recordings::RecordingSetFromManifest(manifest, &set, &error))
        return 0;
    std::size_t files = 0;
    for (const recordings::Position& p : set.positions) {
        if (p.fringes.empty() || p.fringes[0] != 1 || p.fringes.size() != p.files.size() ||
            p.fringes.size() != p.lines.size() || p.fringes != set.positions[0].fringes)
            std::abort();
        files += p.files.size();
    }
    if (files != manifest.entries.size())
        std::abort();
    return 0;
}
