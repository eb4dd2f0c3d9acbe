/*
 * Simulates what a camera records when a projector shows fringe patterns on a surface, and writes
 * the results with the true values beside them. A surface is a height map, row by row with one
 * height per pixel, from which Phase gives the noise-free phase and tells whether the projector
 * reaches the spot. Record turns these into a complex field with a mask, and CameraImage into one
 * phase-shifted 16-bit picture. The writers for planes, scene and artefacts differ mainly in where
 * their heights come from. Noise is drawn from the caller's generator, so the order of surfaces,
 * counts and images decides which noise each one gets.
 */
#include "recordingsim.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "grayimage.h"
#include "npy.h"
#include "recordingfile.h"
#include "recordingset.h"
#include "replacefile.h"
#include "scene.h"

namespace recordingsim {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Creates a single level, so callers must make a parent before its child. A name that already
// exists counts as success, which lets a run write into the folders of an earlier one.
bool MakeFolder(const std::string& path, std::string* error) {
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The modulation at a pixel: cos^4 of the camera's field angle.
double Vignetting(const fringemodel::Setup& s, int column, int row) {
    // The centre lies between pixels when the size is even: column 319.5 for a width of 640.
    const double dx = column - 0.5 * (s.width - 1);
    const double dy = row - 0.5 * (s.height - 1);
    const double f2 = s.cameraFocal * s.cameraFocal;
    // The squared cosine comes straight from the squared lengths, without a root or an angle. In a
    // corner of the default 640x480 image with f = 800 it is 640000 / 799440.5, about 0.80, so the
    // modulation falls to about 0.64.
    const double cosine2 = f2 / (f2 + dx * dx + dy * dy);
    return cosine2 * cosine2;
}

}  // namespace

// Expects one height per pixel in row order; a shorter vector would be read past its end. The
// noise-free phase gets the ripple first, then becomes a complex value whose length is the
// modulation.
recordings::Recording Record(const fringemodel::FringeModel& model, const Rig& rig, int fringes,
                             const std::vector<double>& heights, const std::function<double()>& normal) {
    const fringemodel::Setup& s = model.GetSetup();
    recordings::Recording r;
    r.width = s.width;
    r.height = s.height;
    // Two floats per pixel, the real part at 2i and the imaginary part at 2i + 1. Width and height
    // have to be set before the pixel count is asked for.
    r.pixels.resize(2 * r.Pixels());
    r.mask.resize(r.Pixels());
    for (int row = 0; row < s.height; ++row) {
        for (int column = 0; column < s.width; ++column) {
            const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(s.width) +
                                  static_cast<std::size_t>(column);
            bool lit = false;
            double phase = Phase(model, rig, fringes, column, row, heights[i], &lit);
            phase += rig.ripple.At(phase);
            const double a = lit ? Vignetting(s, column, row) : 0.0;
            double re = a * std::cos(phase);
            double im = a * std::sin(phase);
            // Unlit pixels draw noise as well, so which pixels are lit does not shift the sequence
            // for the rest. The real part always takes the first of the two deviates.
            if (rig.complexNoise > 0) {
                re += rig.complexNoise * normal();
                im += rig.complexNoise * normal();
            }
            r.pixels[2 * i] = static_cast<float>(re);
            r.pixels[2 * i + 1] = static_cast<float>(im);
            r.mask[i] = lit ? 1 : 0;
        }
    }
    return r;
}

// Renders one shift of one fringe count as the camera would store it. The order matters: the gamma
// acts on the normalised intensity, then the highlight doubles it, then noise is added, and
// clipping comes last. The ripple of the rig takes no part here; a gamma other than 1 is what
// bends the cosine.
std::vector<std::uint16_t> CameraImage(const fringemodel::FringeModel& model, const Rig& rig, int fringes,
                                       int step, const std::vector<double>& heights,
                                       const std::function<double()>& normal) {
    const fringemodel::Setup& s = model.GetSetup();
    std::vector<std::uint16_t> image(heights.size());
    // The highlight is a disc a third of the way in from the left and the top. At 640x480 it is
    // centred near (213, 160) with a radius of 32 pixels.
    const double cx = s.width / 3.0, cy = s.height / 3.0, radius = s.width / 20.0;
    for (int row = 0; row < s.height; ++row) {
        for (int column = 0; column < s.width; ++column) {
            const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(s.width) +
                                  static_cast<std::size_t>(column);
            bool lit = false;
            const double phase = Phase(model, rig, fringes, column, row, heights[i], &lit);
            const double shine = std::hypot(column - cx, row - cy) <= radius ? 2.0 : 1.0;
            const double fringe =
                lit ? rig.contrast * Vignetting(s, column, row) * std::cos(phase + kTwoPi * step / rig.imageSteps)
                    : 0.0;
            // Dividing by 1 + contrast puts the brightest possible crest at exactly 50000. With a
            // contrast of 2/3 and gamma 1 an unlit pixel gets 50000 / (5/3) = 30000. A contrast of
            // at most 1 keeps the base of the power from going negative.
            double value = 50000.0 * std::pow((1.0 + fringe) / (1.0 + rig.contrast), rig.gamma);
            // Doubling is what saturates: a full crest of 50000 would become 100000 and is cut to
            // 65535 below.
            value *= shine;
            if (rig.complexNoise > 0)
                value += rig.complexNoise * 20000.0 * normal();
            // Clipped before the conversion, since a value outside 0 to 65535 would wrap round in
            // 16 bits and turn a highlight dark.
            image[i] = static_cast<std::uint16_t>(std::lround(std::min(65535.0, std::max(0.0, value))));
        }
    }
    return image;
}

namespace {

// The shape is rows first, matching the row order of the values, which are copied as raw doubles.
// There must be height x width of them.
bool WriteNpy(const std::string& path, const fringemodel::Setup& s, const std::vector<double>& values,
              std::string* error) {
    npy::Array array;
    array.type = npy::DType::Float64;
    array.shape = {static_cast<std::size_t>(s.height), static_cast<std::size_t>(s.width)};
    array.data.resize(values.size() * sizeof(double));
    std::memcpy(array.data.data(), values.data(), array.data.size());
    std::string why;
    if (!npy::Write(path, array, &why)) {
        *error = "cannot write " + path + ": " + why;
        return false;
    }
    return true;
}

// Writes the recordings of one surface as folder/fF.hxf; the names, relative
// to folder, in files.
bool WriteRecordings(const fringemodel::FringeModel& model, const Rig& rig, const std::vector<double>& heights,
                     const std::function<double()>& normal, const std::string& folder,
                     std::vector<std::string>* files, std::string* error) {
    // Names are appended in the order of the counts, so files[j] belongs to rig.fringes[j]; the
    // manifest relies on that pairing. A failure stops at once and leaves the files already
    // written in place.
    for (int f : rig.fringes) {
        const recordings::Recording r = Record(model, rig, f, heights, normal);
        const std::string name = "f" + std::to_string(f) + ".hxf";
        if (!recordings::WriteRecording(folder + "/" + name, r, error))
            return false;
        files->push_back(name);
    }
    return true;
}

// Writes the camera images of one surface, folder/fF-kK.png for every count F
// and shift K.
bool WriteImages(const fringemodel::FringeModel& model, const Rig& rig, const std::vector<double>& heights,
                 const std::function<double()>& normal, const std::string& folder, std::string* error) {
    const fringemodel::Setup& s = model.GetSetup();
    if (!MakeFolder(folder, error))
        return false;
    for (int f : rig.fringes) {
        for (int shift = 0; shift < rig.imageSteps; ++shift) {
            // Each shift is simulated anew with fresh noise, so the images of one count have
            // independent noise, as separate exposures would.
            const std::vector<std::uint16_t> image = CameraImage(model, rig, f, shift, heights, normal);
            const std::string path = folder + "/f" + std::to_string(f) + "-k" + std::to_string(shift) + ".png";
            if (!mapfiles::WriteGrayPng(path, s.width, s.height, nullptr, image.data(), error))
                return false;
        }
    }
    return true;
}

}  // namespace

// Recovers the projector column from the model's phase, so the fringe period and phase offset of
// the setup cancel and only the given count sets the result. The phase is unwrapped and free of
// ripple and noise. It is returned for unlit points as well, so callers must look at *lit before
// they trust it.
double Phase(const fringemodel::FringeModel& model, const Rig& rig, int fringes, double column, double row,
             double height, bool* lit) {
    const fringemodel::Setup& s = model.GetSetup();
    // The model's coordinate across the fringes, from its phase.
    const double across = (model.Phase(column, row, height) - s.phaseOffset) * s.fringePeriod / kTwoPi;
    // Moves the origin from the optical axis to the projector's left edge. A point on the axis
    // lands at column 512 of 1024, and with 8 fringes its phase is 2 pi 8 / 2 = 8 pi.
    const double u = across + 0.5 * rig.projectorWidth;
    // The coordinate along the fringes: the projector's vertical axis is y.
    double point[3];
    model.WorldPoint(column, row, height, point);
    const double lx = point[0] - s.baseline;
    const double lz = point[2] - s.projectorDistance;
    const double length = std::sqrt(s.baseline * s.baseline + s.projectorDistance * s.projectorDistance);
    // The depth is the offset from the projector projected onto its axis, which runs from
    // (baseline, 0, projectorDistance) to the origin. For the origin itself it equals the full
    // length, about 538.5 mm with the default setup. A point behind the projector gives a negative
    // depth and counts as unlit.
    const double depth = -(lx * s.baseline + lz * s.projectorDistance) / length;
    const double v = s.projectorFocal * point[1] / depth + 0.5 * rig.projectorHeight;
    *lit = depth > 0 && u >= 0 && u < rig.projectorWidth && v >= 0 && v < rig.projectorHeight;
    return kTwoPi * fringes * u / rig.projectorWidth;
}

// Needs at least one fringe count, since the truth uses the last one. For each height it writes
// the recordings, the optional images and a true plane file, and gathers the manifest lines on the
// way.
bool WritePlaneRecordings(const fringemodel::FringeModel& model, const Rig& rig,
                          const std::vector<double>& heights, const std::function<double()>& normal,
                          const std::string& folder, std::string* error) {
    const fringemodel::Setup& s = model.GetSetup();
    if (!MakeFolder(folder, error) || !MakeFolder(folder + "/truth", error))
        return false;
    std::string manifest = std::string("fringecal-recordings 1") + (rig.heterodyne ? " heterodyne" : "") +
                           "\n# height (mm)  fringe count  recording\n";
    const std::size_t pixels = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
    std::size_t lit = 0;
    for (std::size_t k = 0; k < heights.size(); ++k) {
        const std::string name = "plane" + std::to_string(k + 1);
        if (!MakeFolder(folder + "/" + name, error))
            return false;
        std::vector<std::string> files;
        // A flat plane is a height map with the same value everywhere, which lets planes share the
        // code that records curved surfaces.
        const std::vector<double> surface(pixels, heights[k]);
        if (!WriteRecordings(model, rig, surface, normal, folder + "/" + name, &files, error))
            return false;
        char height[32];
        std::snprintf(height, sizeof height, "%.9g", heights[k]);
        for (std::size_t j = 0; j < files.size(); ++j)
            manifest += std::string(height) + " " + std::to_string(rig.fringes[j]) + " " + name + "/" + files[j] + "\n";
        // The truth: the finest count's phase on the grid of the plane files.
        std::vector<recordings::PlaneSample> samples;
        // The grid starts half a step in, not at pixel 0: with a step of 8 the columns are 4, 12,
        // 20 and so on. Unlit points are left out, so planes may differ in their number of
        // samples.
        for (int row = rig.step / 2; row < s.height; row += rig.step) {
            for (int column = rig.step / 2; column < s.width; column += rig.step) {
                bool on = false;
                const double phase = Phase(model, rig, rig.fringes.back(), column, row, heights[k], &on);
                if (on)
                    samples.push_back({column, row, phase});
            }
        }
        lit = samples.size();
        // An imageSteps of 0 means no images were asked for. The shared images folder has to exist
        // before WriteImages makes the plane's own folder in it.
        if (rig.imageSteps > 0) {
            if (!MakeFolder(folder + "/images", error) ||
                !WriteImages(model, rig, surface, normal, folder + "/images/" + name, error))
                return false;
        }
        if (!recordings::WritePlaneFile(folder + "/truth/" + name + ".txt", samples, heights[k], error))
            return false;
    }
    std::string why;
    const std::string path = folder + "/recordings.txt";
    // Saved after all the files it lists, so a run that fails earlier does not leave a new
    // manifest naming recordings that were never written.
    if (!replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), manifest.data(), manifest.size(),
                                &why)) {
        *error = "cannot write " + path + ": " + why;
        return false;
    }
    std::printf("planegen: wrote %s: %zu positions x %zu fringe counts of %dx%d pixels (complex noise %g), "
                "true plane files in %s/truth (%zu samples on the last)\n",
                path.c_str(), heights.size(), rig.fringes.size(), s.width, s.height, rig.complexNoise,
                folder.c_str(), lit);
    return true;
}

// The plane heights must not be empty, because their lowest and highest values are read directly;
// they span the range in which the scene is laid out. The same height map feeds the recordings,
// the images and the truth, so all of them show one surface.
bool WriteSceneRecordings(const fringemodel::FringeModel& model, const Rig& rig,
                          const std::vector<double>& planeHeights, const std::function<double()>& normal,
                          const std::string& folder, std::string* error) {
    const fringemodel::Setup& s = model.GetSetup();
    if (!MakeFolder(folder, error))
        return false;
    const double lo = *std::min_element(planeHeights.begin(), planeHeights.end());
    const double hi = *std::max_element(planeHeights.begin(), planeHeights.end());
    const scene::Shape shape = scene::LayOut(s, lo, hi);
    const std::vector<double> heights = scene::HeightMap(model, shape);
    std::vector<std::string> files;
    if (!WriteRecordings(model, rig, heights, normal, folder, &files, error))
        return false;
    if (rig.imageSteps > 0 && !WriteImages(model, rig, heights, normal, folder + "/images", error))
        return false;
    std::vector<double> truth(heights.size());
    for (int row = 0; row < s.height; ++row) {
        for (int column = 0; column < s.width; ++column) {
            const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(s.width) +
                                  static_cast<std::size_t>(column);
            bool on = false;
            // The truth is taken from Phase again and not from the recording, which carries ripple
            // and noise. The height map, by contrast, keeps its values where the projector does
            // not reach.
            truth[i] = Phase(model, rig, rig.fringes.back(), column, row, heights[i], &on);
            if (!on)
                truth[i] = std::numeric_limits<double>::quiet_NaN();
        }
    }
    if (!WriteNpy(folder + "/scene_height.npy", s, heights, error) ||
        !WriteNpy(folder + "/scene_phase.npy", s, truth, error)) {
        return false;
    }
    std::printf("planegen: wrote the test scene's recordings to %s (", folder.c_str());
    for (std::size_t j = 0; j < files.size(); ++j)
        std::printf("%s%s", j ? " " : "", files[j].c_str());
    std::printf("), scene_height.npy and scene_phase.npy: %s\n", scene::Describe(shape).c_str());
    return true;
}

// Packs the recording step into a callback for the artefact code, which supplies the points and a
// path stem. The model is captured by reference and must outlive the writer, while the rig and the
// noise function are copied.
artefactscene::SceneWriter ArtefactWriter(const fringemodel::FringeModel& model, const Rig& rig,
                                          const std::function<double()>& normal) {
    artefactscene::SceneWriter writer;
    // Builds the list of name endings: counts 1, 8 and 64 give "_f1.hxf, _f8.hxf, _f64.hxf".
    for (int f : rig.fringes)
        writer.files += (writer.files.empty() ? "_f" : ", _f") + std::to_string(f) + ".hxf";
    writer.write = [&model, rig, normal](const std::vector<double>& points, const std::string& stem,
                                         std::string* error) {
        // Each point lies on its pixel's ray, so its height is all a recording needs.
        std::vector<double> heights(points.size() / 3);
        // The points are x, y, z triples, one per pixel in row order; Record depends on that
        // order, since it looks heights up by pixel index.
        for (std::size_t i = 0; i < heights.size(); ++i)
            heights[i] = points[3 * i + 2];
        for (int f : rig.fringes) {
            if (!recordings::WriteRecording(stem + "_f" + std::to_string(f) + ".hxf",
                                            Record(model, rig, f, heights, normal), error))
                return false;
        }
        return true;
    };
    return writer;
}

// The defaults in this text are typed in by hand, unlike those PrintHelp fills in from Options, so
// a changed default has to be changed here too.
const char* Help() {
    return "Recordings (--recordings DIR): instead of plane files, the camera's recordings of\n"
           "the planes, one HXF file per plane and fringe count (DIR/planeK/fF.hxf), the\n"
           "manifest DIR/recordings.txt that lists them, and the plane files of the true\n"
           "phase in DIR/truth/ (samples at S/2 + k S, S = --grid).  Count F shows F fringes\n"
           "across the projector's width (--projector-size WxH, default 1024x768): the phase\n"
           "of a point at projector column u is 2 pi F u / W.  A lit pixel is m e^(i phase)\n"
           "plus normal noise of --phase-noise on the real and on the imaginary part, m\n"
           "falling from 1 at the image centre with cos^4 of the field angle (vignetting);\n"
           "a pixel the projector does not reach is noise alone, its mask byte 0.\n"
           "  --fringes F1,F2,...    the counts, coarsest first (default 1,8,64)\n"
           "  --heterodyne           the counts are a heterodyne set (such as 49,56,64, whose\n"
           "                         beats end in a single fringe), so named in the manifest\n"
           "  --grid S               the grid of the true plane files (default 8)\n"
           "  --images N             also the camera's 16-bit images of N phase-shifted\n"
           "                         patterns of every count (coftool patterns and psi):\n"
           "                         DIR/images/planeK/fF-kK.png, 50000 ((1 + C m cos(phase +\n"
           "                         2 pi k / N)) / (1 + C))^G plus noise (30000 + 20000 m\n"
           "                         cos(...) by default), with a saturated highlight\n"
           "  --contrast C           the fringe contrast C of the images (default 2/3)\n"
           "  --gamma G              the projector's and camera's response: the intensity\n"
           "                         to the power G (default 1, linear)\n"
           "With --scene DIR as well, DIR gets the scene's recordings fF.hxf and its true\n"
           "scene_height.npy and scene_phase.npy (the finest count's phase, NaN where not\n"
           "lit), and with --images its camera images DIR/images/fF-kK.png.  With --ballbar\n"
           "and --plate as well, the artefacts are recorded too: ballbar_fF.hxf and\n"
           "plateK_fF.hxf in place of their phase maps (recordings of the same camera as\n"
           "the planes and the board, so that one lateral model serves them all).\n";
}

}  // namespace recordingsim
