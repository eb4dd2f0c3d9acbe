// mexrun: runs one MEX plug-in from the command line, as a MATLAB-compatible
// host would.
//
//   mexrun [--nargout N] [--out DIR] [--module-dir DIR] NAME ARG...
//
// Each ARG becomes a 1x1 double when the whole token is a decimal number (or
// inf, nan) and a character array otherwise; "--str TOKEN" passes TOKEN as text whatever it
// looks like.  Outputs are summarised one per line and, with --out, written as
// DIR/out1.npy, DIR/out2.npy, ...
//
// A table builder reports its failures on the console and returns normally;
// mexrun reads what it prints (BuildWatch) and exits with 1 when the build
// failed, so that scripts can tell.
#include <cstdio>
#include <new>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <filesystem>
#include <system_error>

#include "lowio.h"
#include "mexcall.h"
#include "npy.h"
#include "programfolder.h"

namespace {

const char kUsage[] =
    "usage: mexrun [--nargout N] [--out DIR] [--module-dir DIR] NAME ARG...\n"
    "  Loads NAME%s from DIR (default: the mex/ folder beside this program's bin/),\n"
    "  calls its mexFunction with N requested outputs (default 0) and the\n"
    "  arguments: a token that is a decimal number (or inf, nan) as a whole\n"
    "  becomes a 1x1 double, any other token a character array; --str TOKEN\n"
    "  always passes TOKEN as text.\n"
    "  With --out DIR each output is written as DIR/outK.npy.\n"
    "\n"
    "  Exit status: 0 success; 2 bad usage; 1 when the plug-in raised an error,\n"
    "  an output could not be written, or what the plug-in printed shows a\n"
    "  failure.  The last is mexrun's own rule, not the plug-in's: a table builder\n"
    "  such as Mirelund prints its failures and returns normally, and mexrun\n"
    "  counts as failed a run that printed an Error entry ([Error], [Fatal], or a\n"
    "  line beginning 'Error '), read a plane with fewer samples than its phase\n"
    "  or height surface has terms (0 included), or began a build (its title\n"
    "  line) and ended before writing the table; it then says why in one line\n"
    "  on the standard error stream.\n";

int Usage(const char* problem) {
    if (problem != nullptr) {
        std::fprintf(stderr, "mexrun: %s\n", problem);
    }
    std::fprintf(stderr, kUsage, mexcall::PluginExtension());
    return 2;
}

bool ParseNumber(const char* token, double* value) {
    // Decimal numbers count, and inf and nan as MATLAB writes them: strtod would
    // also skip leading white space and take hexadecimal tokens and spellings
    // such as "infinity", which are far likelier to be file names here.
    if (*token == '\0')
        return false;
    const char* body = (*token == '+' || *token == '-') ? token + 1 : token;
    const bool special = std::strcmp(body, "inf") == 0 || std::strcmp(body, "Inf") == 0 ||
                         std::strcmp(body, "nan") == 0 || std::strcmp(body, "NaN") == 0;
    for (const char* p = token; !special && *p != '\0'; ++p) {
        if (std::strchr("0123456789+-.eE", *p) == nullptr)
            return false;
    }
    char* end = nullptr;
    double v = std::strtod(token, &end);
    if (end == token || *end != '\0')
        return false;
    *value = v;
    return true;
}

bool ParseCount(const char* token, int* value) {
    char* end = nullptr;
    long v = std::strtol(token, &end, 10);
    if (end == token || *end != '\0' || v < 0 || v > 64)
        return false;
    *value = static_cast<int>(v);
    return true;
}

std::string Describe(const mxArray* array) {
    std::string text;
    if (mxIsComplex(array))
        text = "complex ";
    text += mxGetClassName(array);
    text += " " + std::to_string(mxGetM(array)) + "x" + std::to_string(mxGetN(array));
    return text;
}

// Writes one output as .npy with MATLAB's shape (rows, columns), column-major.
bool WriteOutput(const mxArray* array, const std::string& path, std::string* error) {
    npy::Array out;
    out.shape = {mxGetM(array), mxGetN(array)};
    out.fortranOrder = true;
    const std::size_t count = mxGetNumberOfElements(array);
    if (mxIsDouble(array) && mxIsComplex(array)) {
        out.type = npy::DType::Complex128;
        out.data.resize(count * 16);
        const double* re = mxGetPr(array);
        const double* im = mxGetPi(array);
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(&out.data[16 * i], &re[i], 8);
            std::memcpy(&out.data[16 * i + 8], &im[i], 8);
        }
    } else if (mxIsDouble(array)) {
        out.type = npy::DType::Float64;
        out.data.resize(count * 8);
        if (count > 0)
            std::memcpy(out.data.data(), mxGetPr(array), count * 8);
    } else if (mxGetClassID(array) == mxUINT8_CLASS) {
        out.type = npy::DType::Uint8;
        out.data.resize(count);
        if (count > 0)
            std::memcpy(out.data.data(), mxGetData(array), count);
    } else {
        *error = std::string("cannot write ") + mxGetClassName(array) + " arrays as .npy";
        return false;
    }
    return npy::Write(path, out, error);
}

// Watches what a plug-in prints, line by line, for the signs of a failed
// table build, and passes it on to the standard output unchanged.
class BuildWatch {
  public:
    static void Sink(const char* text, void* context) {
        std::fputs(text, stdout);
        static_cast<BuildWatch*>(context)->Take(text);
    }

    // Why the run failed, or empty; call once the plug-in has returned.
    std::string Failure() {
        unfinished_ = !pending_.empty();
        if (!pending_.empty())
            Line(pending_);
        pending_.clear();
        if (failure_.empty() && started_ && !written_)
            failure_ = "the build ended before it wrote a table" +
                       (last_.empty() ? std::string() : ": " + last_);
        return failure_;
    }

    // Whether the plug-in's last line was left without a line break.
    bool Unfinished() const { return unfinished_; }

  private:
    void Take(const char* text) {
        pending_ += text;
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            Line(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
    }

    void Fail(const std::string& why) {
        if (failure_.empty())
            failure_ = why;
    }

    void Line(const std::string& line) {
        if (line.empty())
            return;
        last_ = line;
        if (line.rfind("Make phase-to-height calibration Tables", 0) == 0)
            started_ = true;
        if (line.rfind("Writing coefficients to file: ", 0) == 0)
            written_ = true;
        if (line.rfind("[Error]", 0) == 0 || line.rfind("[Fatal]", 0) == 0 ||
            line.rfind("Error ", 0) == 0)
            Fail(line);
        int count = 0;
        char name[256];
        if (std::sscanf(line.c_str(), "Successfully read %d points from file %255s", &count,
                        name) == 2) {
            points_ = count;
            plane_ = name;
            return;
        }
        int terms = 0, plane = 0;
        char what[16];
        if (points_ >= 0 &&
            std::sscanf(line.c_str(), "Polynomial surface of order %d fit to %15s values #%d",
                        &terms, what, &plane) == 3 &&
            points_ < terms) {
            Fail(plane_ + " gave " + std::to_string(points_) + " samples, fewer than the " +
                 std::to_string(terms) + " terms of its " +
                 (std::strcmp(what, "z") == 0 ? "height" : "phase") + " surface");
        }
    }

    std::string pending_;
    std::string last_;
    std::string failure_;
    std::string plane_;
    int points_ = -1;
    bool started_ = false;
    bool written_ = false;
    bool unfinished_ = false;
};

}  // namespace

static int RunTool(int argc, char** argv) {
    int nargout = 0;
    std::string outDir;
    std::string moduleDir;
    int i = 1;
    for (; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::printf(kUsage, mexcall::PluginExtension());
            return 0;
        }
        if (option == "--version") {
            std::printf("mexrun %s\n", CALIB_VERSION);
            return 0;
        }
        if (option == "--nargout" || option == "--out" || option == "--module-dir") {
            if (i + 1 >= argc)
                return Usage((option + " needs a value").c_str());
            const char* value = argv[++i];
            if (option == "--nargout") {
                if (!ParseCount(value, &nargout))
                    return Usage("--nargout takes a count from 0 to 64");
            } else if (option == "--out") {
                outDir = value;
            } else {
                moduleDir = value;
            }
            continue;
        }
        if (option == "--") {
            ++i;
        }
        break;
    }
    if (i >= argc)
        return Usage("no plug-in named");
    const std::string name = argv[i++];
    if (name.empty() || name[0] == '-')
        return Usage(("unknown option " + name).c_str());

    std::vector<mexcall::ArrayPtr> owned;
    for (; i < argc; ++i) {
        double number = 0;
        if (std::strcmp(argv[i], "--str") == 0) {
            if (i + 1 >= argc)
                return Usage("--str needs a value");
            owned.emplace_back(mxCreateString(argv[++i]));
        } else if (ParseNumber(argv[i], &number)) {
            owned.emplace_back(mxCreateDoubleScalar(number));
        } else {
            owned.emplace_back(mxCreateString(argv[i]));
        }
    }
    std::vector<const mxArray*> inputs;
    for (const auto& array : owned)
        inputs.push_back(array.get());

    if (moduleDir.empty()) {
        // Beside the real program, never where argv[0] or the current folder says.
        std::string why;
        const std::string folder = programfolder::RealProgramFolder(&why);
        if (folder.empty()) {
            std::fprintf(stderr,
                         "mexrun: cannot find the folder of this program, so not its mex/ "
                         "folder either (%s); name one with --module-dir\n",
                         why.c_str());
            return 1;
        }
        moduleDir = programfolder::Join(programfolder::DirectoryOf(folder), "mex");
    } else {
        // A folder given on the command line is taken as the caller means it,
        // relative to the current folder, and loaded from by its absolute path.
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(moduleDir, ec);
        if (ec) {
            std::fprintf(stderr, "mexrun: cannot resolve --module-dir %s: %s\n", moduleDir.c_str(),
                         ec.message().c_str());
            return 1;
        }
        moduleDir = absolute.string();
    }
    std::string loadError;
    mexcall::Module module = mexcall::Module::LoadByName(moduleDir, name, &loadError);
    if (!module.IsLoaded()) {
        std::fprintf(stderr, "mexrun: %s\n", loadError.c_str());
        return 1;
    }

    BuildWatch watch;
    mexcall::SetPrintSink(BuildWatch::Sink, &watch);
    mexcall::CallResult result = mexcall::Call(module.Entry(), nargout, inputs);
    mexcall::SetPrintSink(nullptr, nullptr);
    std::fflush(stdout);
    const std::string failure = watch.Failure();
    if (!result.ok) {
        std::string message = result.error;
        if (message.empty() || message.back() != '\n')
            message += '\n';
        std::fprintf(stderr, "%s: %s", name.c_str(), message.c_str());
        return 1;
    }

    int status = 0;
    for (std::size_t k = 0; k < result.outputs.size(); ++k) {
        const mxArray* array = result.outputs[k].get();
        std::string label = "out" + std::to_string(k + 1);
        if (array == nullptr) {
            std::printf("%s = (not assigned)\n", label.c_str());
            continue;
        }
        std::string line = label + " = " + Describe(array);
        if (!outDir.empty()) {
            std::string path = outDir + "/" + label + ".npy";
            std::string error;
            if (!WriteOutput(array, path, &error)) {
                std::fprintf(stderr, "mexrun: %s\n", error.c_str());
                status = 1;
            } else {
                line += " -> " + path;
            }
        }
        std::printf("%s\n", line.c_str());
    }
    if (!failure.empty()) {
        std::fflush(stdout);
        // On one terminal the reason starts a line of its own.
        const bool shared = watch.Unfinished() && lowio::IsTerminal(stdout) &&
                            lowio::IsTerminal(stderr);
        std::fprintf(stderr, "%smexrun: %s failed (mexrun's rule): %s\n", shared ? "\n" : "",
                     name.c_str(), failure.c_str());
        status = 1;
    }
    return status;
}

int main(int argc, char** argv) {
    // Running out of memory ends the program with a message and status 1,
    // not with an abort.
    try {
        return RunTool(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: not enough memory\n", "mexrun");
        return 1;
    }
}
