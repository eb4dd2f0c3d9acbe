// Fuzz target: the plane-file reader on arbitrary text.
//
// The input is the whole content of a plane file, read through a real file
// stream.  Besides the sanitizers' checks: the count returned is the count of
// samples appended, and reading the same file again gives the same samples.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzzinput.h"

#include "planefile.h"

using namespace tablebuilder;

namespace {

const std::string& InputPath() {
    return FuzzInputPath("planefile-fuzz", ".txt");
}

std::vector<planefile::PlaneSample> ReadAll(int* count) {
    std::FILE* file = std::fopen(InputPath().c_str(), "r");
    if (file == nullptr)
        std::abort();
    std::vector<planefile::PlaneSample> samples;
    *count = planefile::ReadSamples(file, &samples);
    std::fclose(file);
    return samples;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WriteFuzzInput(InputPath(), data, size);

    int count = 0;
    std::vector<planefile::PlaneSample> samples = ReadAll(&count);
    if (count < 0 || static_cast<std::size_t>(count) != samples.size())
        std::abort();
    // Every sample takes at least eight characters: four numbers and the
    // whitespace between and after them.
    if (samples.size() > size / 8 + 1)
        std::abort();

    int again = 0;
    std::vector<planefile::PlaneSample> second = ReadAll(&again);
    if (again != count ||
        (count > 0 && std::memcmp(second.data(), samples.data(),
                                  samples.size() * sizeof(planefile::PlaneSample)) != 0)) {
        std::abort();
    }
    return 0;
}
