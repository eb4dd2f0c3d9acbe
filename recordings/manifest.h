// Manifests: small text files that list the files of a measurement, one a
// line, with a few numbers before each file.  Every kind of manifest shares one
// grammar and differs only in its name and its columns:
//
//   fringecal-KIND VERSION [FORM]       the first line
//   # a comment                         ignored, as are blank lines
//   NUMBER ... PATH                     one entry a line
//
// The numbers are separated by spaces or tabs; the path is the rest of the
// line (it may hold spaces; leading and trailing blanks are dropped).  A
// relative path is taken relative to the manifest's own folder.  FORM names a
// variant of the kind where the kind has several; without it the first one
// applies.  A line ending in CR LF is read as one ending in LF.
//
// The recordings manifest (recordingset.h) is the schema "recordings" with the
// columns HEIGHT FRINGES FILE; a manifest of board recordings is another
// schema over the same parser.
#ifndef CALIB_RECORDINGS_MANIFEST_H
#define CALIB_RECORDINGS_MANIFEST_H

#include <cstddef>
#include <string>
#include <vector>

namespace recordings {

enum class ColumnKind {
    Number,  // a finite decimal number
    Count,   // a whole number from 1 to kMostCount
    Path,    // the rest of the line: the last column, and only that
};

constexpr long kMostCount = 1000000;

// The longest manifest read: larger files are refused before they are read.
constexpr std::size_t kMostManifestBytes = std::size_t(16) << 20;

struct ManifestColumn {
    std::string name;  // as the messages call it, e.g. "HEIGHT"
    ColumnKind kind;
};

struct ManifestSchema {
    std::string kind;                    // "recordings": first line "fringecal-recordings 1"
    int version = 1;                     // the one version read
    std::vector<std::string> forms;      // allowed forms, the first the default; may be empty
    std::vector<ManifestColumn> columns;  // the last one of kind Path
};

struct ManifestEntry {
    int line = 0;                 // 1-based line number in the manifest
    std::vector<double> numbers;  // one per Number or Count column, in order
    std::string path;             // as written
    std::string resolved;         // relative to the manifest's folder, or as written when absolute
};

struct Manifest {
    std::string path;    // the manifest's own path (as given)
    std::string folder;  // its folder, the base of relative paths
    std::string form;
    std::vector<ManifestEntry> entries;
};

// Parses the text of a manifest whose relative paths are relative to folder
// (empty: the current folder).  A problem is described as "NAME:LINE: reason",
// NAME being the manifest's name given for messages.
bool ParseManifest(const std::string& text, const ManifestSchema& schema, const std::string& name,
                   const std::string& folder, Manifest* manifest, std::string* error);

// Reads the manifest at path (opened without blocking; it must be a regular
// file of at most kMostManifestBytes) and parses it.  With checkFiles, every
// named file is opened the same way and must be a regular file: a missing
// file, a folder, a FIFO or a device is refused naming its line.
bool ReadManifest(const std::string& path, const ManifestSchema& schema, bool checkFiles,
                  Manifest* manifest, std::string* error);

// The folder part of a path ("" for a bare name, "/" for a file in the root).
std::string FolderOf(const std::string& path);

// path relative to folder, unless it is absolute or folder is empty.
std::string ResolvePath(const std::string& folder, const std::string& path);

}  // namespace recordings

#endif
