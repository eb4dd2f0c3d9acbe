/*
 * Turns a manifest of checkerboard recordings into a fitted lateral calibration. Control runs one
 * way: the manifest is parsed against the schema, each recording is reduced to a magnitude image,
 * corners are found in each image, and the corners of all heights are ordered and fitted together.
 * The first failure stops the run, with its message in the caller's error string.
 */
#include "boardset.h"

#include <cmath>
#include <cstdio>

#include "recordingfile.h"

namespace lateral {

const recordings::ManifestSchema& BoardSchema() {
    static const recordings::ManifestSchema schema = [] {
        recordings::ManifestSchema s;
        s.kind = "board";
        s.version = 1;
        s.columns = {{"HEIGHT", recordings::ColumnKind::Number},
                     {"FILE", recordings::ColumnKind::Path}};
        return s;
    }();
    return schema;
}

bool ReadBoardImages(const std::string& manifest, std::vector<BoardImage>* images, int* width,
                     int* height, std::string* error) {
    recordings::Manifest parsed;
    if (!recordings::ReadManifest(manifest, BoardSchema(), true, &parsed, error))
        return false;
    if (parsed.entries.empty()) {
        *error = manifest + ": no recordings listed";
        return false;
    }
    // Must be empty before the loop, which takes an empty list to mean that this recording sets
    // the size the others must match.
    images->clear();
    for (const recordings::ManifestEntry& entry : parsed.entries) {
        const std::string where = manifest + ":" + std::to_string(entry.line) + ": ";
        recordings::Recording recording;
        std::string why;
        if (!recordings::ReadRecording(entry.resolved, &recording, &why)) {
            *error = where + why;
            return false;
        }
        if (images->empty()) {
            *width = recording.width;
            *height = recording.height;
        } else if (recording.width != *width || recording.height != *height) {
            *error = where + entry.resolved + " is " + std::to_string(recording.width) + " x " +
                     std::to_string(recording.height) + " pixels, the first recording " +
                     std::to_string(*width) + " x " + std::to_string(*height);
            return false;
        }
        BoardImage image;
        image.line = entry.line;
        image.file = entry.resolved;
        // HEIGHT is the schema's one Number column, hence index 0.
        image.height = entry.numbers[0];
        image.magnitude.resize(recording.Pixels());
        // Each pixel is two adjacent values, and its magnitude is their length: pixel 3 reads
        // elements 6 and 7, and a pair (3, 4) gives 5.
        for (std::size_t i = 0; i < image.magnitude.size(); ++i)
            image.magnitude[i] = std::hypot(recording.pixels[2 * i], recording.pixels[2 * i + 1]);
        images->push_back(std::move(image));
    }
    return true;
}

bool CalibrateFromManifest(const std::string& manifest, int columns, int rows, double square,
                           const FitOptions& options, BoardCalibration* result,
                           std::string* error) {
    // Filled locally and moved out only after the fit succeeds, so a failure leaves *result as it
    // was.
    BoardCalibration out;
    int width = 0, height = 0;
    if (!ReadBoardImages(manifest, &out.images, &width, &height, error))
        return false;
    for (const BoardImage& image : out.images) {
        BoardView view;
        view.height = image.height;
        std::string why;
        if (!FindCorners(image.magnitude.data(), width, height, columns, rows, &view.corners,
                         &why)) {
            char at[64];
            std::snprintf(at, sizeof at, " (height %g mm): ", image.height);
            *error = manifest + ":" + std::to_string(image.line) + ": " + image.file + at + why;
            return false;
        }
        // Pushed in image order, so views[i] belongs to images[i].
        out.views.push_back(std::move(view));
    }
    std::string why;
    // Ordering must come first: Fit takes corner j * columns + i of every view as the board point
    // (i * square, j * square), so all heights must start at the same board corner. If ordering
    // fails, Fit is not run.
    if (!OrderCorners(&out.views, columns, rows, &why) ||
        !Fit(out.views, columns, rows, square, width, height, options, &out.model, &out.report,
             &why)) {
        *error = manifest + ": " + why;
        return false;
    }
    *result = std::move(out);
    return true;
}

}  // namespace lateral
