// Fuzz target: the readers of the uncertainty's text files, the model beside a
// table (coftool apply --sigma, fringecal.height_uncertainty) and the drift
// history (coftool drift --plot), on arbitrary file contents.
//
// Besides the sanitizers' checks: a refusal names the file; an accepted model
// writes back to a text that reads as the same model; an accepted history has
// only whole lines, each with a verdict and finite figures.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzzinput.h"

#include "history.h"
#include "uncertaintymodel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = FuzzInputPath("uncertainty-fuzz", ".unc");
    WriteFuzzInput(path, data, size);
    std::string error;
    uncertainty::Model model;
    if (uncertainty::ReadModel(path, &model, &error)) {
        const std::string text = uncertainty::ModelText(model);
        uncertainty::Model again;
        if (!uncertainty::ParseModel(text, "again", &again, &error) ||
            uncertainty::ModelText(again) != text || again.planes.empty())
            std::abort();
    } else if (error.compare(0, path.size(), path) != 0) {
        std::abort();
    }
    std::vector<uncertainty::HistoryEntry> entries;
    if (uncertainty::ReadHistory(path, &entries, &error)) {
        for (const uncertainty::HistoryEntry& e : entries) {
            if (!std::isfinite(e.bias) || !std::isfinite(e.tilt) || !std::isfinite(e.rms) ||
                !std::isfinite(e.tolerance) || e.date.size() != 20 || e.table.empty())
                std::abort();
        }
    } else if (error.compare(0, path.size(), path) != 0) {
        std::abort();
    }
    return 0;
}
