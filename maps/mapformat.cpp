// The map format of a path, from its ending alone: known to the program
// without the picture module.
#include <cctype>
#include <string>

#include "maps.h"

namespace mapfiles {

namespace {

bool EndsWith(const std::string& text, const std::string& ending) {
    if (text.size() < ending.size())
        return false;
    for (std::size_t i = 0; i < ending.size(); ++i) {
        char a = static_cast<char>(
            std::tolower(static_cast<unsigned char>(text[text.size() - ending.size() + i])));
        if (a != ending[i])
            return false;
    }
    return true;
}

}  // namespace

MapFormat MapFormatOf(const std::string& path) {
    if (EndsWith(path, ".npy"))
        return MapFormat::Npy;
    if (EndsWith(path, ".tif") || EndsWith(path, ".tiff"))
        return MapFormat::Tiff;
    return MapFormat::Unknown;
}

}  // namespace mapfiles
