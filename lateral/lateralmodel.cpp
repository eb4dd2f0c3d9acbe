/*
 * Stores a lateral model in a binary file, reads it back and applies it to height maps. Write
 * builds the whole file in memory before saving it, while Read checks the header against the
 * limits and the file's length before it allocates the matrices. Both follow one layout: 56 fixed
 * bytes, the board heights, the note's length and text, then a, b, c and d as whole matrices of
 * 4-byte floats. A change on one side needs the same change on the other. CompareWithRays measures
 * points, such as those PointsFromHeights makes, against known rays.
 */
#include "lateralmodel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "regularfile.h"
#include "replacefile.h"

namespace lateral {

const char kFrameNote[] =
    "frame: the board's, in mm; origin at inner corner (0, 0), X along the first corner "
    "direction, Y along the second, Z the height of the tables (up, toward the camera); "
    "right-handed.  A pixel's ray: X = a + b Z, Y = c + d Z.";

namespace {

// 8 bytes of magic, six 4-byte integers and three 8-byte doubles: 8 + 24 + 24 = 56. The heights
// begin at this offset.
constexpr std::size_t kFixedHeader = 56;

void PutInt(std::string* out, std::int32_t v) {
    // Going through the unsigned type keeps the shifts well defined for negative values. The
    // lowest byte goes first on any host: 258 becomes 2, 1, 0, 0.
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>((u >> (8 * i)) & 0xffu));
}

void PutDouble(std::string* out, double v) {
    std::uint64_t bits;
    // Copying the bit pattern keeps the value exact, which printing it as text might not.
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i)
        out->push_back(static_cast<char>((bits >> (8 * i)) & 0xffu));
}

std::uint32_t GetU32(const unsigned char* p) {
    // Each byte is widened before its shift; as a plain int, a high byte shifted by 24 would run
    // into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::int32_t GetInt(const unsigned char* p) {
    const std::uint32_t u = GetU32(p);
    std::int32_t v;
    // The bits are taken over as they are, so four bytes of 0xff give -1. Read relies on this to
    // notice and refuse negative sizes and counts.
    std::memcpy(&v, &u, 4);
    return v;
}

double GetDouble(const unsigned char* p) {
    // The low word comes first, matching PutDouble.
    const std::uint64_t bits =
        static_cast<std::uint64_t>(GetU32(p)) | static_cast<std::uint64_t>(GetU32(p + 4)) << 32;
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// Returns false so that a caller can set the reason and leave in one statement; error must point
// to a string.
bool Fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

// A regular file opened without blocking (a pipe or a device is refused
// before any read), its length known before anything is read.
class Input {
  public:
    ~Input() {
        // A negative descriptor means that nothing was opened, so there is nothing to close.
        if (fd_ >= 0)
            recordings::CloseFile(fd_);
    }
    bool Open(const std::string& path, std::string* error) {
        std::string reason;
        fd_ = recordings::OpenRegularFile(path, &size_, &reason);
        if (fd_ < 0)
            return Fail(error, path + ": " + reason);
        return true;
    }
    std::uint64_t Size() const { return size_; }
    // Successive calls continue where the last one stopped. Read depends on this and asks for the
    // parts strictly in file order.
    bool ReadAll(std::size_t count, unsigned char* out) {
        return recordings::ReadFully(fd_, out, count);
    }

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace

bool Write(const std::string& path, const Model& model, std::string* error) {
    const std::size_t pixels = model.Pixels();
    // The same limits as in Read, so that a file which could not be read back is refused before it
    // is written. The file stores no lengths for the matrices, so each must hold exactly width x
    // height values.
    if (model.width < 0 || model.height < 0 || model.width > kMostSide ||
        model.height > kMostSide || pixels > kMostPixels || model.a.size() != pixels ||
        model.b.size() != pixels || model.c.size() != pixels || model.d.size() != pixels ||
        model.note.size() > static_cast<std::size_t>(kMostNote) ||
        model.boardHeights.size() > static_cast<std::size_t>(kMostHeights)) {
        return Fail(error, path + ": not a model this format holds (size, matrices, heights "
                                  "or note out of bounds)");
    }
    std::string bytes(kMagic, sizeof kMagic);
    // From here on the order of the calls is the file format; Read finds these fields by fixed
    // offsets.
    PutInt(&bytes, kVersion);
    PutInt(&bytes, model.width);
    PutInt(&bytes, model.height);
    PutInt(&bytes, model.boardColumns);
    PutInt(&bytes, model.boardRows);
    PutInt(&bytes, static_cast<std::int32_t>(model.boardHeights.size()));
    PutDouble(&bytes, model.square);
    PutDouble(&bytes, model.reprojectionPx);
    PutDouble(&bytes, model.residualMm);
    for (double h : model.boardHeights)
        PutDouble(&bytes, h);
    PutInt(&bytes, static_cast<std::int32_t>(model.note.size()));
    bytes += model.note;
    // Four floats of 4 bytes per pixel, 4915200 bytes for 640 x 480, reserved at once so that the
    // string does not grow and copy itself repeatedly.
    bytes.reserve(bytes.size() + 16 * pixels);
    for (const std::vector<float>* m : {&model.a, &model.b, &model.c, &model.d}) {
        for (float v : *m) {
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            PutInt(&bytes, static_cast<std::int32_t>(bits));
        }
    }
    return replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), bytes.data(),
                                  bytes.size(), error);
}

bool LooksLikeModel(const std::string& path) {
    Input in;
    std::string error;
    unsigned char magic[sizeof kMagic];
    // Evaluated left to right, so the magic is read only from an open file long enough to hold it.
    // A file that cannot be opened or read gives false, and its reason is dropped.
    return in.Open(path, &error) && in.Size() >= sizeof magic && in.ReadAll(sizeof magic, magic) &&
           std::memcmp(magic, kMagic, sizeof magic) == 0;
}

bool Read(const std::string& path, Model* model, std::string* error) {
    Input in;
    if (!in.Open(path, error))
        return false;
    const std::uint64_t length = in.Size();
    unsigned char head[kFixedHeader];
    // A shorter file fills only part of head and the rest stays unset, so each comparison below
    // first checks that enough bytes were read.
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFixedHeader));
    if (!in.ReadAll(first, head))
        return Fail(error, path + ": read error");
    // Tested ahead of the general magic, which would otherwise turn the same file away with a less
    // helpful message.
    if (first >= 3 && std::memcmp(head, "COF", 3) == 0)
        return Fail(error, path + " is a coefficient table, not a lateral model");
    if (first >= sizeof kMagic && std::memcmp(head, kMagic, sizeof kMagic) != 0)
        return Fail(error, path + " is not a lateral model (no FCLATMDL magic)");
    // Reached by files that begin with the right magic or are too short to show it.
    if (first < kFixedHeader) {
        return Fail(error, path + ": too short for a lateral model (" + std::to_string(length) +
                               " bytes)");
    }
    // Filled locally and moved out at the very end, so a failed read leaves the caller's model as
    // it was.
    Model m;
    const std::int32_t version = GetInt(head + 8);
    if (version != kVersion) {
        return Fail(error, path + ": lateral model version " + std::to_string(version) +
                               ", this build reads version " + std::to_string(kVersion));
    }
    m.width = GetInt(head + 12);
    m.height = GetInt(head + 16);
    m.boardColumns = GetInt(head + 20);
    m.boardRows = GetInt(head + 24);
    const std::int32_t count = GetInt(head + 28);
    m.square = GetDouble(head + 32);
    m.reprojectionPx = GetDouble(head + 40);
    m.residualMm = GetDouble(head + 48);
    // The sign tests come first because a negative side cast to unsigned would become huge. The
    // product is formed in 64 bits, where it cannot overflow.
    if (m.width < 0 || m.height < 0 || m.width > kMostSide || m.height > kMostSide ||
        static_cast<std::uint64_t>(m.width) * static_cast<std::uint64_t>(m.height) > kMostPixels) {
        return Fail(error, path + ": unusable size " + std::to_string(m.width) + " x " +
                               std::to_string(m.height));
    }
    if (count < 0 || count > kMostHeights)
        return Fail(error, path + ": unusable number of board heights " + std::to_string(count));
    const std::uint64_t heightsBytes = 8 * static_cast<std::uint64_t>(count);
    // The extra 4 bytes are the note's length, which is read together with the heights.
    if (length < kFixedHeader + heightsBytes + 4)
        return Fail(error, path + ": file ends inside its header");
    std::vector<unsigned char> more(static_cast<std::size_t>(heightsBytes) + 4);
    if (!in.ReadAll(more.size(), more.data()))
        return Fail(error, path + ": read error");
    for (std::int32_t k = 0; k < count; ++k)
        m.boardHeights.push_back(GetDouble(&more[8 * static_cast<std::size_t>(k)]));
    const std::int32_t noteLength = GetInt(&more[static_cast<std::size_t>(heightsBytes)]);
    if (noteLength < 0 || noteLength > kMostNote)
        return Fail(error, path + ": unusable note length " + std::to_string(noteLength));
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(m.width) * static_cast<std::uint64_t>(m.height);
    const std::uint64_t expected =
        kFixedHeader + heightsBytes + 4 + static_cast<std::uint64_t>(noteLength) + 16 * pixels;
    // The length must match exactly, so both cut files and trailing bytes are refused, and this
    // happens before the matrices are allocated. For 640 x 480 pixels, 3 heights and a note of 100
    // bytes: 56 + 24 + 4 + 100 + 4915200 = 4915384.
    if (length != expected) {
        return Fail(error, path + ": file is " + std::to_string(length) +
                               " bytes long but its header (" + std::to_string(m.width) + " x " +
                               std::to_string(m.height) + " pixels) needs " +
                               std::to_string(expected));
    }
    m.note.assign(static_cast<std::size_t>(noteLength), '\0');
    if (noteLength > 0 &&
        !in.ReadAll(m.note.size(), reinterpret_cast<unsigned char*>(&m.note[0]))) {
        return Fail(error, path + ": read error");
    }
    // Holds one matrix at a time and is reused for all four.
    std::vector<unsigned char> block(static_cast<std::size_t>(4 * pixels));
    for (std::vector<float>* matrix : {&m.a, &m.b, &m.c, &m.d}) {
        if (!in.ReadAll(block.size(), block.data()))
            return Fail(error, path + ": read error");
        matrix->resize(static_cast<std::size_t>(pixels));
        for (std::size_t i = 0; i < matrix->size(); ++i) {
            const std::uint32_t bits = GetU32(&block[4 * i]);
            std::memcpy(&(*matrix)[i], &bits, 4);
        }
    }
    *model = std::move(m);
    return true;
}

std::vector<float> PointsFromHeights(const Model& model, const float* heights) {
    const std::size_t pixels = model.Pixels();
    // Starting from NaN leaves all three coordinates of a skipped pixel NaN, also where its height
    // was infinite. The points are stored as x, y, z in turn, three floats per pixel.
    std::vector<float> points(3 * pixels, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < pixels; ++i) {
        const float z = heights[i];
        if (!std::isfinite(z))
            continue;
        double x, y;
        model.Point(i, z, &x, &y);
        points[3 * i] = static_cast<float>(x);
        points[3 * i + 1] = static_cast<float>(y);
        points[3 * i + 2] = z;
    }
    return points;
}

RayErrors CompareWithRays(const std::vector<float>& points, const double* rays) {
    const std::size_t pixels = points.size() / 3;
    std::vector<double> p, q;
    for (std::size_t i = 0; i < pixels; ++i) {
        // Both sides are evaluated at the point's own height, so an error in that height is not
        // measured as such. rays holds a, b, c, d for each pixel in turn.
        const double z = points[3 * i + 2];
        if (!std::isfinite(z))
            continue;
        p.push_back(points[3 * i]);
        p.push_back(points[3 * i + 1]);
        q.push_back(rays[4 * i] + rays[4 * i + 1] * z);
        q.push_back(rays[4 * i + 2] + rays[4 * i + 3] * z);
    }
    RayErrors out;
    out.points = p.size() / 2;
    // Without points the defaults are returned; the code below divides by the count and reads the
    // last distance.
    if (out.points == 0)
        return out;
    const double n = static_cast<double>(out.points);
    double mp[2] = {0, 0}, mq[2] = {0, 0};
    for (std::size_t i = 0; i < out.points; ++i) {
        for (int k = 0; k < 2; ++k) {
            mp[k] += p[2 * i + static_cast<std::size_t>(k)] / n;
            mq[k] += q[2 * i + static_cast<std::size_t>(k)] / n;
        }
    }
    // The rotation that best turns the centred points onto the centred truth.
    double dot = 0, cross = 0;
    for (std::size_t i = 0; i < out.points; ++i) {
        const double ax = p[2 * i] - mp[0], ay = p[2 * i + 1] - mp[1];
        const double bx = q[2 * i] - mq[0], by = q[2 * i + 1] - mq[1];
        dot += ax * bx + ay * by;
        cross += ax * by - ay * bx;
    }
    // Only rotation and shift are taken out, so a wrong scale or a mirrored frame remains in the
    // distances.
    const double angle = std::atan2(cross, dot), cs = std::cos(angle), sn = std::sin(angle);
    std::vector<double> distances(out.points);
    double sum = 0;
    for (std::size_t i = 0; i < out.points; ++i) {
        const double ax = p[2 * i] - mp[0], ay = p[2 * i + 1] - mp[1];
        const double ex = cs * ax - sn * ay + mq[0] - q[2 * i];
        const double ey = sn * ax + cs * ay + mq[1] - q[2 * i + 1];
        distances[i] = std::hypot(ex, ey);
        sum += ex * ex + ey * ey;
    }
    std::sort(distances.begin(), distances.end());
    // The 99th percentile between the closest ranks, as NumPy's percentile.
    const double position = 0.99 * (n - 1);
    // Distances 1, 2 and 10 give position 0.99 * 2 = 1.98, hence 2 + 0.98 * (10 - 2) = 9.84. With
    // a single point high is held at 0, so the index stays inside the list.
    const std::size_t low = static_cast<std::size_t>(position);
    const std::size_t high = std::min(low + 1, out.points - 1);
    out.p99 = distances[low] + (position - static_cast<double>(low)) * (distances[high] - distances[low]);
    out.rms = std::sqrt(sum / n);
    out.largest = distances.back();
    // Positive when the points must turn from X toward Y to meet the rays.
    out.rotationDegrees = angle * 180.0 / 3.14159265358979323846;
    return out;
}

}  // namespace lateral
