/*
 * Reads a point cloud from a .npy or .ply file and writes chosen points of a cloud back as a .npy
 * array. ReadCloud empties the target and picks a reader by the file's ending; both readers open
 * the file under the same size limit and turn its values into double coordinates. Only a rows x
 * columns x 3 array keeps its grid shape; otherwise rows and cols are 0 and the points are a plain
 * list. Failures return false with a message that names the file, and the cloud may then be partly
 * filled, so a caller must look at the result first.
 */
#include "cloudinput.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "inputfile.h"
#include "npy.h"

namespace acceptance {

namespace {

// Returns false so that a caller can report and leave in one statement. The error pointer is
// written without a check and must not be null.
bool Fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

// tolower is undefined for negative values, which a plain char can hold for bytes above 127; hence
// the cast to unsigned char.
std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The path alone is lowered, so `end` must be given in lower case: "SCAN.PLY" matches ".ply". The
// length test comes first because the subtraction would wrap for a shorter path.
bool EndsWith(const std::string& path, const char* end) {
    const std::size_t n = std::strlen(end);
    return path.size() >= n && Lower(path.substr(path.size() - n)) == end;
}

// The index counts elements, not bytes. Anything but Float32 is read as eight bytes, so the caller
// must have refused other types. The copy by memcpy avoids reading a double from an address that
// may not be aligned for it.
double Element(const npy::Array& a, std::size_t index) {
    if (a.type == npy::DType::Float32) {
        float v;
        std::memcpy(&v, a.data.data() + 4 * index, 4);
        return v;
    }
    double v;
    std::memcpy(&v, a.data.data() + 8 * index, 8);
    return v;
}

bool ReadNpyCloud(const std::string& path, Cloud* cloud, std::string* error) {
    InputFile file;
    if (!file.Open(path, kMostCloudBytes, error))
        return false;
    npy::Array a;
    std::string why;
    if (!npy::Read(file.ProcPath(), &a, &why)) {
        // The reader names the file by its descriptor: say the user's name.
        const std::string proc = file.ProcPath();
        const std::size_t at = why.find(proc);
        if (at != std::string::npos)
            why.replace(at, proc.size(), path);
        return Fail(error, why);
    }
    if (a.type != npy::DType::Float32 && a.type != npy::DType::Float64)
        return Fail(error, path + ": a cloud holds float32 or float64 values");
    const std::vector<std::size_t>& s = a.shape;
    std::size_t rows = 0, cols = 0, count = 0, stride = 3;
    // A third dimension of exactly 3 makes a grid. A two-dimensional array may have more than
    // three columns; the stride steps over the extra ones, so a labelled list from WriteUsedPoints
    // can be read again without its labels.
    if (s.size() == 3 && s[2] == 3) {
        rows = s[0];
        cols = s[1];
        count = rows * cols;
    } else if (s.size() == 2 && s[1] >= 3) {
        count = s[0];
        stride = s[1];
    } else {
        return Fail(error, path +
                               ": a cloud is a rows x columns x 3 or an N x 3 array (X, Y, Z), "
                               "not of shape " + [&s] {
                                   // Spells out the refused shape, for example (480, 640, 4).
                                   std::string t = "(";
                                   for (std::size_t k = 0; k < s.size(); ++k)
                                       t += (k ? ", " : "") + std::to_string(s[k]);
                                   return t + ")";
                               }());
    }
    cloud->rows = rows;
    cloud->cols = cols;
    cloud->points.resize(count);
    // Element (i, k) of the point list, in either order of the file.
    const std::size_t total = count * stride;
    for (std::size_t i = 0; i < count; ++i) {
        double v[3];
        for (std::size_t k = 0; k < 3; ++k) {
            // In C order the three values of a point lie side by side. In Fortran order they are
            // whole blocks apart: in a grid of 2 rows and 3 columns, point 4 is row 1, column 1,
            // and its z (k = 2) is element 1 + 2 * (1 + 3 * 2) = 15. Here rows > 0 tells a grid
            // from a list; an empty grid has no points, so the division by cols is not reached.
            std::size_t at = i * stride + k;
            if (a.fortranOrder) {
                // The first index runs fastest: (r, c, k) or (i, k).
                at = rows > 0 ? (i / cols) + rows * ((i % cols) + cols * k) : i + count * k;
            }
            v[k] = at < total ? Element(a, at) : std::nan("");
        }
        cloud->points[i] = {v[0], v[1], v[2]};
    }
    return true;
}

struct PlyProperty {
    std::string name;
    std::string type;
    // For a list, `type` is that of its items; the type of its count is read past and not kept.
    bool list = false;
};

// The properties stay in header order, which is also the order of the values in the file's body.
struct PlyElement {
    std::string name;
    std::size_t count = 0;
    std::vector<PlyProperty> properties;
};

// Size in bytes of a PLY scalar under its older or its sized name. 0 marks an unknown type, by
// which the header reader refuses a property.
std::size_t PlyTypeSize(const std::string& t) {
    if (t == "char" || t == "uchar" || t == "int8" || t == "uint8")
        return 1;
    if (t == "short" || t == "ushort" || t == "int16" || t == "uint16")
        return 2;
    if (t == "int" || t == "uint" || t == "int32" || t == "uint32" || t == "float" ||
        t == "float32")
        return 4;
    if (t == "double" || t == "float64")
        return 8;
    return 0;
}

// Puts the value together from its little-endian bytes with shifts, so that p needs no alignment.
// The type must be one that PlyTypeSize knows, since whatever is left at the end is read as an
// eight-byte double.
double PlyValue(const unsigned char* p, const std::string& t) {
    if (t == "char" || t == "int8")
        return static_cast<std::int8_t>(p[0]);
    if (t == "uchar" || t == "uint8")
        return p[0];
    if (t == "short" || t == "int16" || t == "ushort" || t == "uint16") {
        // The same two bytes serve both signs: FE FF gives 65534 as ushort and -2 as short.
        const std::uint16_t u = static_cast<std::uint16_t>(p[0] | p[1] << 8);
        return (t == "short" || t == "int16") ? static_cast<std::int16_t>(u) : u;
    }
    if (PlyTypeSize(t) == 4) {
        const std::uint32_t u = static_cast<std::uint32_t>(p[0]) |
                                static_cast<std::uint32_t>(p[1]) << 8 |
                                static_cast<std::uint32_t>(p[2]) << 16 |
                                static_cast<std::uint32_t>(p[3]) << 24;
        if (t == "float" || t == "float32") {
            float f;
            std::memcpy(&f, &u, 4);
            return f;
        }
        return (t == "int" || t == "int32") ? static_cast<std::int32_t>(u) : u;
    }
    std::uint64_t u = 0;
    // The most significant byte comes last in the file, so the loop runs from p[7] down.
    for (int k = 7; k >= 0; --k)
        u = u << 8 | p[k];
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

// Works in three steps on the whole file in memory: the header gives the list of elements, the
// vertex element gives the place of x, y and z, and then the body is read as binary or text. The
// body can't be read before the header is complete, because sizes and offsets come from it.
bool ReadPlyCloud(const std::string& path, Cloud* cloud, std::string* error) {
    InputFile file;
    std::string bytes;
    if (!file.Open(path, kMostCloudBytes, error) || !file.ReadAll(path, &bytes, error))
        return false;
    const std::string bad = path + " is not a PLY point cloud: ";
    if (bytes.compare(0, 4, "ply\n") != 0 && bytes.compare(0, 5, "ply\r\n") != 0)
        return Fail(error, bad + "it does not start with \"ply\"");
    const std::size_t end = bytes.find("end_header");
    if (end == std::string::npos)
        return Fail(error, bad + "no end_header");
    // The body begins right after the line break that ends the end_header line, which also steps
    // over a carriage return before it.
    std::size_t body = bytes.find('\n', end);
    if (body == std::string::npos)
        return Fail(error, bad + "no end_header line");
    ++body;
    std::istringstream header(bytes.substr(0, end));
    std::string line, format;
    std::vector<PlyElement> elements;
    // Lines with other keywords, such as comments and the opening "ply", match no branch and are
    // passed over.
    while (std::getline(header, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword == "format") {
            words >> format;
        } else if (keyword == "element") {
            PlyElement e;
            // Read as a signed number so that a negative count can be refused; converted directly
            // to size_t it would become huge.
            long long count = -1;
            words >> e.name >> count;
            if (!words || count < 0)
                return Fail(error, bad + "a bad element line: " + line);
            e.count = static_cast<std::size_t>(count);
            elements.push_back(e);
        } else if (keyword == "property") {
            if (elements.empty())
                return Fail(error, bad + "a property before any element");
            PlyProperty p;
            words >> p.type;
            // A list names two types before its name, as in "property list uchar int
            // vertex_indices".
            if (p.type == "list") {
                std::string countType;
                p.list = true;
                words >> countType >> p.type;
            }
            words >> p.name;
            if (!words || PlyTypeSize(p.type) == 0)
                return Fail(error, bad + "a bad property line: " + line);
            elements.back().properties.push_back(p);
        }
    }
    if (format != "ascii" && format != "binary_little_endian")
        return Fail(error, bad + "format " + (format.empty() ? "missing" : format) +
                               " (ascii or binary_little_endian are read)");
    std::size_t skip = 0;  // bytes (binary) or lines (ASCII) of the elements before the vertices
    const PlyElement* vertex = nullptr;
    // The loop stops at the vertices, so elements after them, often the faces, are not looked at
    // and may hold lists. `vertex` points into `elements`, which must not change from here on.
    for (const PlyElement& e : elements) {
        if (e.name == "vertex") {
            vertex = &e;
            break;
        }
        std::size_t size = 0;
        // A binary list varies in length from entry to entry, so the bytes to skip can't be worked
        // out from the header. In ASCII an entry is one line whatever it holds.
        for (const PlyProperty& p : e.properties) {
            if (p.list && format != "ascii")
                return Fail(error, bad + "lists before the vertices are not read");
            size += PlyTypeSize(p.type);
        }
        // Two entries of three floats before the vertices are 2 lines in ASCII and 24 bytes in
        // binary.
        skip += format == "ascii" ? e.count : e.count * size;
    }
    if (vertex == nullptr)
        return Fail(error, bad + "no vertex element");
    // `where` is the index of each coordinate among the properties, -1 until seen, and `offset`
    // its byte position within a vertex. For x, y, z as floats and a uchar after them the offsets
    // are 0, 4 and 8, and the size ends at 13.
    int where[3] = {-1, -1, -1};
    std::size_t offset[3] = {0, 0, 0}, size = 0;
    for (std::size_t k = 0; k < vertex->properties.size(); ++k) {
        const PlyProperty& p = vertex->properties[k];
        if (p.list)
            return Fail(error, bad + "the vertices have a list property");
        for (int axis = 0; axis < 3; ++axis) {
            if (p.name == std::string(1, static_cast<char>('x' + axis))) {
                where[axis] = static_cast<int>(k);
                offset[axis] = size;
            }
        }
        size += PlyTypeSize(p.type);
    }
    if (where[0] < 0 || where[1] < 0 || where[2] < 0)
        return Fail(error, bad + "the vertices lack x, y or z");
    const std::size_t n = vertex->count;
    if (format == "binary_little_endian") {
        // The order of the tests matters: dividing avoids an overflow of n * size, and once n has
        // passed, the subtraction can't wrap. With 100 bytes of body and 13 a vertex, up to 7
        // vertices pass, and 7 of them leave 9 bytes for the skipped elements.
        if (size == 0 || n > (bytes.size() - body) / size || skip > bytes.size() - body - n * size)
            return Fail(error, path + ": shorter than the vertices its header announces");
        cloud->points.resize(n);
        const unsigned char* data =
            reinterpret_cast<const unsigned char*>(bytes.data()) + body + skip;
        for (std::size_t i = 0; i < n; ++i) {
            double v[3];
            for (int axis = 0; axis < 3; ++axis)
                v[axis] = PlyValue(data + i * size + offset[axis],
                                   vertex->properties[static_cast<std::size_t>(where[axis])].type);
            cloud->points[i] = {v[0], v[1], v[2]};
        }
    } else {
        // One vertex a line: at least as many lines as vertices.
        if (n > bytes.size() - body)
            return Fail(error, path + ": shorter than the vertices its header announces");
        std::istringstream text(bytes.substr(body));
        for (std::size_t k = 0; k < skip; ++k)
            std::getline(text, line);
        // The check above limits n to the bytes left, so a false count in the header can't ask for
        // an arbitrarily large allocation.
        cloud->points.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::getline(text, line))
                return Fail(error, path + ": shorter than the vertices its header announces");
            std::istringstream values(line);
            double v[3] = {0, 0, 0};
            // Each property is parsed, not just the coordinates, so a damaged colour value also
            // refuses the file. strtod must use up the whole word: "1.5mm" is refused, while "nan"
            // passes and keeps a missing point in its place.
            for (std::size_t k = 0; k < vertex->properties.size(); ++k) {
                std::string word;
                values >> word;
                char* stop = nullptr;
                const double value = std::strtod(word.c_str(), &stop);
                if (word.empty() || *stop != '\0')
                    return Fail(error, path + ": a bad vertex line: " + line);
                for (int axis = 0; axis < 3; ++axis) {
                    if (static_cast<int>(k) == where[axis])
                        v[axis] = value;
                }
            }
            cloud->points[i] = {v[0], v[1], v[2]};
        }
    }
    cloud->rows = 0;
    cloud->cols = 0;
    return true;
}

}  // namespace

// The ending alone decides the format, whatever its case; the chosen reader then checks the
// content.
bool ReadCloud(const std::string& path, Cloud* cloud, std::string* error) {
    *cloud = Cloud();
    if (EndsWith(path, ".npy"))
        return ReadNpyCloud(path, cloud, error);
    if (EndsWith(path, ".ply"))
        return ReadPlyCloud(path, cloud, error);
    return Fail(error, path + ": a cloud is a .npy or a .ply file");
}

// Writes the points list by list, each in the order of its indices, with the number of the list as
// a fourth column when labelled. Lists of 1200 and 1100 points give a 2300 x 4 array whose first
// 1200 rows carry 0. The indices must lie within `points`, as they are not checked.
bool WriteUsedPoints(const std::string& path, const std::vector<Point>& points,
                     const std::vector<std::vector<std::size_t>>& which, bool labelled,
                     std::string* error) {
    npy::Array a;
    a.type = npy::DType::Float64;
    std::size_t n = 0;
    for (const std::vector<std::size_t>& w : which)
        n += w.size();
    const std::size_t width = labelled ? 4 : 3;
    a.shape = {n, width};
    a.data.resize(n * width * sizeof(double));
    std::size_t row = 0;
    for (std::size_t label = 0; label < which.size(); ++label) {
        for (std::size_t i : which[label]) {
            const double v[4] = {points[i].x, points[i].y, points[i].z,
                                 static_cast<double>(label)};
            // The row has four values ready, and the width decides how many are copied, so the
            // label drops off when it is not wanted.
            std::memcpy(a.data.data() + row * width * sizeof(double), v, width * sizeof(double));
            ++row;
        }
    }
    return npy::Write(path, a, error);
}

}  // namespace acceptance
