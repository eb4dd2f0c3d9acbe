// Settings files: the settings of a calibration as data, in the text format
// "fringecal-settings 1" (docs/file-formats.md), so that a calibration can be
// repeated exactly.  Nothing in such a file is ever evaluated.
#ifndef CALIB_SETTINGSFILE_SETTINGSFILE_H
#define CALIB_SETTINGSFILE_SETTINGSFILE_H

#include <string>

namespace settingsfile {

// The largest settings file that is read.
constexpr std::size_t kLargestFile = 65536;

// What a settings file gives; a number 0 or an empty text was not given.
struct Settings {
    int width = 0;      // table columns, 1 ... 1048576
    int height = 0;     // table rows, 1 ... 1048576
    int order = 0;      // coefficients of each pixel's polynomial, 1 ... 1000
    int intpOrder = 0;  // terms of each plane's phase surface, 1 ... 1000
    std::string table;   // the coefficient file; relative to the plane folder
    std::string folder;  // the plane folder (the window's remembered settings)
};

// Parses the text of a settings file called name (for the messages).  On a
// problem returns false with one line naming the file, the line and why:
// another kind or version, an unknown key, a key given twice, a number out of
// its range, a control character.
bool Parse(const std::string& text, const std::string& name, Settings* settings,
           std::string* error);

// Reads and parses the file at path: opened without blocking, refused unless
// it is a regular file of at most kLargestFile bytes.
bool Read(const std::string& path, Settings* settings, std::string* error);

// The text of settings in the file's format (the keys given, in a fixed
// order); Parse gives settings back.
std::string Format(const Settings& settings);

}  // namespace settingsfile

#endif
