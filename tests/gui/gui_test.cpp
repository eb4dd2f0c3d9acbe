// The calibration window, started through the real Torvane program under Xvfb
// with Octave's Qt toolkit.  The runtime runs guidriver.m in the window's
// Octave session: it presses the window's buttons and records its checks; this
// program checks the files, the screenshot and how Torvane waits and ends.
#include <gtest/gtest.h>
#include <png.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FileExists;
using testsupport::ReadFile;

// Checks the programs in order, then the Octave build of the Mirelund plug-in, and stops at the
// first one absent. *missing gets the text for SetUp's failure or skip message and is left
// untouched when true is returned.
bool HaveGuiTools(std::string* missing) {
    for (const char* tool : {"Xvfb", "octave", "xwd", "xdotool"}) {
        if (!testsupport::HaveProgram(tool)) {
            *missing = tool;
            return false;
        }
    }
    if (!FileExists(testsupport::OctaveMexDir() + "/Mirelund.mex")) {
        *missing = "the plug-ins built for Octave";
        return false;
    }
    return true;
}

// Splits at newlines with std::getline, so a final newline adds no empty line while an empty line
// in the middle is kept: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Gives the index of the first line that begins with the prefix, or -1. The tests compare these
// indices to check the order of trace events, so a prefix must be long enough to tell events
// apart: "wait for figures" matches both the line that begins the wait and the one that ends it.
int Find(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (lines[k].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(k);
    }
    return -1;
}

// A child process with the given environment changes, output to files.
class Child {
  public:
    // Forks and runs argv[0], looked up on PATH. keepFd names the one descriptor above 2 that the
    // program inherits. The constructor does not report a failed start: it shows later in Wait(),
    // as 126 when the working directory could not be entered and 127 when the program could not be
    // run. If fork itself fails, pid_ is -1, Running() is false and Wait() gives -1.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& out, const std::string& err, int keepFd = -1,
          const std::string& workingDirectory = "") {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);  // its own group: ending it ends what it started
            for (const auto& [name, value] : env) {
                // An empty value removes the variable instead of setting it to an empty text.
                // DriverEnv("") relies on this: the driver then finds no TORVANE_GUI_STEP at all.
                if (value.empty())
                    unsetenv(name.c_str());
                else
                    setenv(name.c_str(), value.c_str(), 1);
            }
            // The directory changes before the output files are opened, so relative out and err
            // paths, and a relative program path with a slash in it, are taken from the new
            // directory. _exit ends the forked copy without running the test program's exit
            // handlers or flushing its copied stdio buffers a second time.
            if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0)
                _exit(126);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int i = open("/dev/null", O_RDONLY);
            // Input comes from /dev/null, so a program that reads it gets end of file instead of
            // waiting on the terminal of the test run. The descriptors opened above are duplicated
            // onto 0, 1 and 2, and the loop below then closes the originals.
            dup2(i, 0);
            dup2(o, 1);
            dup2(e, 2);
            // Closes what the test program had open, up to descriptor 1023, so the child does not
            // hold on to files or pipe ends of the parent. A pipe end that stayed open here would
            // keep its reader from seeing end of file.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != keepFd)
                    close(fd);
            }
            // execvp needs an array of pointers that ends with a null pointer. The pointers lead
            // into argv's own strings, which live until the new program replaces this process.
            // execvp returns only when it fails, so reaching _exit(127) means that the program did
            // not start.
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    // A child still running is ended along with its whole process group, hence the negative pid,
    // so an Octave session that Torvane started in that group goes too. Wait() then collects the
    // exit status and leaves no zombie. A test that returns early from a failed ASSERT is cleaned
    // up this way.
    ~Child() {
        if (Running()) {
            kill(-pid_, SIGKILL);
            Wait(10);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Polls without blocking, and is also the place where the exit status is collected and stored,
    // so Wait() and Signal() both go through it. Once waitpid has reported the end, exited_ stops
    // further calls, since the system may give the pid to another process. An end by signal is
    // stored as 128 plus its number: SIGTERM, 15, becomes 143.
    bool Running() {
        if (pid_ <= 0 || exited_)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    // The exit status, or -1 when it has not ended within seconds.
    int Wait(double seconds) {
        // The steady clock keeps the limit right when the system time is changed. Running() is
        // asked before the clock, so a process that has already ended gives its status even when
        // seconds is 0. A timeout leaves the process running; the destructor ends it later.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (Running()) {
            if (std::chrono::steady_clock::now() > end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return status_;
    }
    // Signals the process alone and not its group, unlike the destructor. Running() comes first so
    // that no signal goes to a pid that was already collected.
    void Signal(int signal) {
        if (Running())
            kill(pid_, signal);
    }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

// Xvfb on a display number of its own choosing.
class VirtualDisplay {
  public:
    // Starts Xvfb with the write end of a pipe. With -displayfd the server picks a free display
    // itself and writes its number and a newline there once it accepts connections, so parallel
    // runs do not collide and no sleep is needed. On failure the display name stays empty, which
    // callers must check through Name().
    explicit VirtualDisplay(const testsupport::TempDir& dir, const std::string& size = "1600x1000") {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     size + "x24", "-nolisten", "tcp"},
            std::map<std::string, std::string>{}, dir.File("xvfb.out"), dir.File("xvfb.err"),
            fds[1]);
        // The parent has to drop its own copy of the write end. Otherwise, a server that dies
        // before writing would leave the pipe open, and the loop below would wait out its time
        // limit instead of seeing end of file at once.
        close(fds[1]);
        std::string number;
        // Reads one byte at a time up to the newline, waiting at most 20 seconds for each byte.
        // The bytes "9", "7", newline give the display name ":97"; a timeout or end of file before
        // the first digit leaves the name empty.
        struct pollfd p = {fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    // SIGTERM asks the server to end in its own way. The destruction of server_ follows directly,
    // and Child's destructor kills the group if the server is still running then.
    ~VirtualDisplay() {
        if (server_)
            server_->Signal(SIGTERM);
    }
    const std::string& Name() const { return display_; }

  private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

// Polls every 100 ms. It gives up as soon as the process has ended, so a program that crashes at
// its start fails the test at once and not after the full time limit.
bool WaitForFile(const std::string& path, Child& process, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!FileExists(path)) {
        if (!process.Running() || std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// ---- The screenshot: an XWD file (big-endian header, then the pixels) ----

struct Picture {
    // Three bytes a pixel, red, green, blue, with no padding between rows. At() does no range
    // check: callers keep x and y inside the picture. In a picture 1600 wide, the pixel (2, 1)
    // starts at byte (1600 + 2) * 3 = 4806.
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;  // row by row from the top
    const unsigned char* At(int x, int y) const {
        return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
};

// Each byte passes through unsigned char first, because a plain char may be signed and a byte such
// as 0xff would then fill the upper bits with ones. The caller makes sure that at + 3 lies inside
// the text.
unsigned Big32(const std::string& bytes, std::size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3]));
}

// A TrueColor ZPixmap of 24 or 32 bits a pixel, as xwd writes Xvfb's screens.
bool ReadXwd(const std::string& path, Picture* picture, std::string* why) {
    // The header fields read below end at byte 79, so the length check of 100 bytes covers every
    // Big32 call. *picture is not touched until all checks have passed; a false result leaves the
    // reason in *why.
    const std::string bytes = ReadFile(path);
    if (bytes.size() < 100) {
        *why = "no XWD file";
        return false;
    }
    const unsigned headerSize = Big32(bytes, 0), format = Big32(bytes, 8);
    const unsigned width = Big32(bytes, 16), height = Big32(bytes, 20);
    const unsigned byteOrder = Big32(bytes, 28), bitsPerPixel = Big32(bytes, 44);
    const unsigned bytesPerLine = Big32(bytes, 48), colours = Big32(bytes, 76);
    const unsigned redMask = Big32(bytes, 56);
    // Format 2 is the ZPixmap layout, where a pixel's bits lie together. A red mask of 0xff0000
    // puts red in the third byte from the low end, with one byte for each colour; the copy loop
    // relies on that order without looking at the other masks.
    if (format != 2 || (bitsPerPixel != 24 && bitsPerPixel != 32) || redMask != 0xff0000) {
        *why = "not a 24-bit TrueColor ZPixmap";
        return false;
    }
    // The pixels come after the header, whose stated size includes the window's name, and after a
    // colour table of 12 bytes an entry. A header of 107 bytes with 256 entries puts them at 107 +
    // 3072 = 3179. The length is checked with bytesPerLine, not width, because rows may be padded
    // at their end.
    const std::size_t start = headerSize + 12u * colours;
    if (width == 0 || height == 0 || bytes.size() < start + std::size_t(bytesPerLine) * height) {
        *why = "the XWD file is cut short";
        return false;
    }
    const unsigned step = bitsPerPixel / 8;
    picture->width = static_cast<int>(width);
    picture->height = static_cast<int>(height);
    picture->rgb.resize(std::size_t(width) * height * 3);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const auto* p =
                reinterpret_cast<const unsigned char*>(bytes.data() + start + y * bytesPerLine) +
                x * step;
            unsigned char* out = &picture->rgb[(std::size_t(y) * width + x) * 3];
            if (byteOrder == 0) {  // least significant byte first: B G R
                out[0] = p[2], out[1] = p[1], out[2] = p[0];
            } else {
                // With the most significant byte first, the colours are the last three bytes of a
                // pixel. At 32 bits, step is 4, so p[0] is the unused byte and red is p[1]; at 24
                // bits, step is 3 and red is p[0].
                out[0] = p[step - 3], out[1] = p[step - 2], out[2] = p[step - 1];
            }
        }
    }
    return true;
}

// Writes the kept screenshots as 8-bit RGB. A false result means that the file could not be
// opened, that libpng met an error, or that closing it failed.
bool WritePng(const std::string& path, const Picture& picture) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, where setjmp then returns nonzero. It
    // must be set before the png_ calls that follow, and the branch frees the structures and
    // closes the file, since the jump skips the rest of the function.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Without interlacing, each row is written once, from the top. Picture's rows are width * 3
    // bytes with no padding, which is the row layout announced in the header above.
    for (int y = 0; y < picture.height; ++y)
        png_write_row(png, const_cast<png_bytep>(picture.At(0, y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Part of the data may still be in the stdio buffer, so a full disk can show up as late as
    // this fclose; its result therefore decides the function's.
    return std::fclose(file) == 0;
}

// The weights add up to 1000, so the result stays within 0 to 255 and a grey pixel keeps its
// value. The progress bar's fill colour (140, 191, 242) gives 181565 / 1000 = 181, which
// LooksLikeControl counts as neither dark nor light.
int Luminance(const unsigned char* p) {
    return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
}

// A control with a label or text drawn in it: dark text pixels on a light face
// within the middle of its rectangle (x, y, w, h from the figure's lower left,
// whose bottom lies bottomGap rows above the window's).
bool LooksLikeControl(const Picture& picture, int bottomGap, const std::vector<int>& r,
                      std::string* why) {
    // The rectangle counts y upwards from the figure's lower edge, while picture rows count
    // downwards from the top, so the top row is found from the control's upper edge. With a
    // picture 760 high, a gap of 20, y = 40 and h = 24, top is 760 - 20 - 64 = 676.
    const int x = r[0], y = r[1], w = r[2], h = r[3];
    const int top = picture.height - bottomGap - (y + h);
    int dark = 0, light = 0, total = 0;
    // Looks at the middle half of the height and leaves out two columns at each side, so that the
    // control's border is not mistaken for text. For h = 24, that is rows top + 6 to top + 17.
    // Positions outside the picture are skipped and do not count towards the total.
    for (int row = top + h / 4; row < top + 3 * h / 4; ++row) {
        for (int col = x + 2; col < x + w - 2; ++col) {
            if (row < 0 || row >= picture.height || col < 0 || col >= picture.width)
                continue;
            const int l = Luminance(picture.At(col, row));
            dark += l < 110;
            light += l > 200;
            ++total;
        }
    }
    std::ostringstream text;
    text << dark << " dark and " << light << " light of " << total << " pixels";
    *why = text.str();
    // At least 10 dark pixels stand for text, and more than a third light ones for the face behind
    // it. A solid dark area fails on the second condition and an empty light one on the first. A
    // control wholly outside the picture has a total of 0 and fails.
    return total > 0 && dark >= 10 && light > total / 3;
}

// How far the figure's area sits above the window's bottom edge (the window
// may have a status bar there, and a tool bar on top): the gap at which the
// most controls are found.
int BottomGap(const Picture& picture, int figureHeight,
              const std::map<std::string, std::vector<int>>& controls) {
    // Starting from -1 lets a gap of 0 win even when no control is found there, and the strict
    // comparison keeps the smallest gap on a tie. A figure taller than the picture skips the loop
    // and gives 0.
    int best = 0, bestFound = -1;
    std::string why;
    for (int gap = 0; gap <= picture.height - figureHeight; ++gap) {
        int found = 0;
        for (const auto& entry : controls)
            found += LooksLikeControl(picture, gap, entry.second, &why);
        if (found > bestFound) {
            bestFound = found;
            best = gap;
        }
    }
    return best;
}

// The passed checks of the driver; each line of results.txt must be one.
std::set<std::string> PassedChecks(const testsupport::TempDir& dir) {
    // Returns what follows "ok " on each passing line, so "ok build-files" gives "build-files".
    // Lines that begin with "info " are printed to the test's output and are not checks.
    std::set<std::string> passed;
    for (const std::string& line : Lines(ReadFile(dir.File("results.txt")))) {
        if (line.rfind("info ", 0) == 0) {
            std::printf("%s\n", line.c_str());
            continue;
        }
        // A nonfatal check, because a function that returns a value cannot use ASSERT. The loop
        // goes on after a bad line, so one run reports every failed check of the driver, each with
        // the session's console text; the test below keeps such a line out of the result.
        EXPECT_EQ(line.rfind("ok ", 0), 0u) << line << "\n" << ReadFile(dir.File("console.txt"));
        if (line.rfind("ok ", 0) == 0)
            passed.insert(line.substr(3));
    }
    return passed;
}

// Gives each test a folder and a virtual display of its own. The folder is also the channel to the
// driver script: the driver writes its checks to results.txt and then creates "ready", and the
// test creates "close" when it has seen enough and wants the window closed. DriverFinished() must
// succeed before results.txt is complete enough for PassedChecks().
class GuiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string missing;
        if (!HaveGuiTools(&missing)) {
            // A missing tool skips the test on a developer's machine but fails it in CI, where a
            // silent skip would hide that the window is no longer tested. Either way SetUp returns
            // here, and GoogleTest does not run the test's body.
            if (testsupport::InCi())
                FAIL() << missing << " is missing (CI=true: a missing tool is a failure)";
            GTEST_SKIP() << missing << " is missing";
        }
        display_ = std::make_unique<VirtualDisplay>(dir_);
        ASSERT_FALSE(display_->Name().empty()) << ReadFile(dir_.File("xvfb.err"));
    }
    std::string Bin(const std::string& name) const { return testsupport::BinDir() + "/" + name; }
    // The environment of a window driven by guidriver.m through its step.
    std::map<std::string, std::string> DriverEnv(const std::string& step,
                                                 const VirtualDisplay* display = nullptr) const {
        // Child applies these as changes to the inherited environment. XDG_CONFIG_HOME points into
        // the test's folder, so settings remembered by the window neither come from nor end up in
        // the configuration of the user who runs the tests. A display other than the fixture's can
        // be passed for tests that need another screen size.
        return {{"DISPLAY", (display ? display : display_.get())->Name()},
                {"TORVANE_GUI_TEST_DIR", dir_.Path()},
                {"TORVANE_GUI_STEP", step},
                {"XDG_CONFIG_HOME", dir_.File("config")},
                {"MCR_STANDIN_OCTAVE_DRIVER", testsupport::SourceDir() + "/tests/gui/guidriver.m"}};
    }
    // Whether the driver finished its checks (and wrote "ready").
    ::testing::AssertionResult DriverFinished(Child& torvane) const {
        // "ready" says that the driver reached its end, not that its checks passed; PassedChecks()
        // tells that. The limit is 300 seconds, cut short when Torvane ends before the file
        // appears.
        if (WaitForFile(dir_.File("ready"), torvane, 300))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the driver did not finish\n"
                                             << ReadFile(dir_.File("err.txt"))
                                             << ReadFile(dir_.File("results.txt"));
    }

    // Members are destroyed in reverse order, so the display's server is ended before the folder
    // that holds its output files goes. A Child declared in a test's body is gone before both.
    testsupport::TempDir dir_;
    std::unique_ptr<VirtualDisplay> display_;
};

// Octave's words that are not names of functions.
const std::set<std::string> kKeywords = {
    "function", "end",      "endfunction", "if",    "elseif",   "else",     "endif",
    "while",    "endwhile", "for",         "endfor", "switch",  "case",     "otherwise",
    "endswitch", "try",     "catch",       "end_try_catch", "return", "break", "continue",
    "do",       "until",    "global",      "persistent", "unwind_protect",
    "unwind_protect_cleanup", "end_unwind_protect", "arguments"};

// Every name in MATLAB code, its texts and comments left out: each may be a
// function that the code calls.
void CollectNames(const std::string& code, std::set<std::string>* names) {
    // Works in two passes: the first copies the code without its comments and quoted texts, the
    // second cuts the copy into words. The variable previous holds the last character that is not
    // a space, which decides what a single quote means.
    std::string text;
    char previous = ' ';
    for (std::size_t k = 0; k < code.size(); ++k) {
        const char c = code[k];
        // Quoted texts are skipped whole further down, so a % or # met here starts a comment. The
        // loop stops on the newline and the for statement then steps over it, which is why a
        // newline is appended by hand; without it the words of two lines could run together.
        if (c == '%' || c == '#') {
            while (k < code.size() && code[k] != '\n')
                ++k;
            text += '\n';
            previous = ' ';
            continue;
        }
        // A quote after a name, a closing bracket or a quote is a transpose.
        const bool transpose = std::isalnum(static_cast<unsigned char>(previous)) ||
                               previous == '_' || previous == ')' || previous == ']' ||
                               previous == '}' || previous == '.' || previous == '\'';
        // A double quote opens a text wherever it stands; a single quote does so when it is not a
        // transpose. In "b = a';" the quote follows a name and is copied as an operator, while in
        // "x = 'a';" it follows the equals sign and the text is dropped.
        if ((c == '\'' && !transpose) || c == '"') {
            std::size_t end = k + 1;
            while (end < code.size() && code[end] != '\n') {
                // A doubled quote inside a text stands for one quote and does not end it, so it is
                // stepped over as a pair: 'it''s' is skipped as one text. A text without a closing
                // quote ends at the line's end.
                if (code[end] == c && (end + 1 >= code.size() || code[end + 1] != c))
                    break;
                end += code[end] == c ? 2 : 1;
            }
            k = end;
            text += ' ';
            previous = ' ';
            continue;
        }
        text += c;
        if (!std::isspace(static_cast<unsigned char>(c)))
            previous = c;
    }
    std::string word;
    // Runs one step past the end with a blank in place of a character, so a word that ends the
    // text is taken too.
    for (std::size_t k = 0; k <= text.size(); ++k) {
        const char c = k < text.size() ? text[k] : ' ';
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            word += c;
            continue;
        }
        // Numbers are dropped because a name must begin with a letter, and so are words right
        // after a dot, which are fields. In "s.width;" the word ends at k = 7, and text[7 - 5 - 1]
        // is the dot. When k equals the word's length, the word starts the text and has no
        // character before it to look at.
        if (!word.empty() && std::isalpha(static_cast<unsigned char>(word[0])) &&
            kKeywords.count(word) == 0 && (k == word.size() || text[k - word.size() - 1] != '.'))
            names->insert(word);
        word.clear();
    }
}

// The names that the window's code and the runtime's session script use, read
// from their sources: every one gets a file of its own in the folder Torvane
// starts in.  ("builtin" is left out: the shadows call it to leave their mark.)
std::set<std::string> WindowFunctionNames() {
    std::set<std::string> names;
    const std::string source = testsupport::SourceDir();
    for (const char* file : {"launcher/component/Torvane.m", "launcher/component/calibrationwindow.m",
                             "launcher/component/windowjob.m",
                             "launcher/component/recordingswindow.m",
                             "launcher/component/screenstep.m", "launcher/component/ripplestep.m",
                             "launcher/component/stepfolder.m",
                             "launcher/component/windowsettings.m", "tools/octave/readcof.m",
                             "tools/octave/readnpy.m", "tools/octave/writenpy.m",
                             "tools/octave/readtiffmap.m"})
        CollectNames(ReadFile(source + "/" + file), &names);
    // The session script is the text of the runtime's Octave host.
    const std::string host = ReadFile(source + "/hoststandin/mcr/src/octavehost.cpp");
    std::string literals;
    for (std::size_t k = host.find('"'); k != std::string::npos;) {
        const std::size_t end = host.find('"', k + 1);
        if (end == std::string::npos)
            break;
        // The newline after each literal keeps the last word of one from joining the first word of
        // the next. It also ends a MATLAB comment at the end of its literal, as CollectNames drops
        // everything after a % up to the newline.
        literals += host.substr(k + 1, end - k - 1) + "\n";
        k = host.find('"', end + 1);
    }
    CollectNames(literals, &names);
    names.erase("builtin");
    return names;
}

// Builds a function that leaves its mark and then fails. The calls go through builtin because
// fopen and fclose may be shadowed by files of this very kind in the same folder. The mark is made
// before the error is raised, so the test finds it even when the window's code catches the error.
std::string ShadowFunction(const std::string& name, const std::string& marker) {
    return "function varargout = " + name + "(varargin)\n  builtin('fclose', builtin('fopen', '" +
           marker + "', 'w'));\n  error('the shadowing %s ran', '" + name + "');\nend\n";
}

// Planes, an HXF image, a scene: what the window is driven with.
void MakeInputs(const testsupport::TempDir& dir, const std::string& bin) {
    // Fills the folder that the main window test works in. The ASSERTs return from this function
    // alone, so the caller has to wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    fs::create_directories(dir.File("planes"));
    fs::create_directories(dir.File("scene"));
    fs::create_directories(dir.File("empty"));
    fs::create_directories(dir.File("board"));
    auto made =
        testsupport::Run({bin + "/planegen", "--size", "640x480", "--planes", "8", "--first", "0",
                          "--step", "5", "--spacing", "16", "--phase-noise", "0.01", "--seed", "1",
                          "--out", dir.File("planes"), "--scene", dir.File("scene"), "--board",
                          dir.File("board")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    made = testsupport::Run(
        {bin + "/hxfgen", dir.File("sample.hxf"), "--width", "64", "--height", "48"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // These 17 bytes are far fewer than the 260 that come before an HXF file's pixels, so the read
    // already fails at the header.
    testsupport::WriteFile(dir.File("bad.hxf"), "not an HXF image\n");
    // MATLAB code of the same names in the folder above and in the plane
    // folder, where Torvane starts: the window must run its own and the
    // plug-ins, and Octave nothing of the user's folders.
    const std::string impostor = "  fclose(fopen('" + dir.File("impostor-ran") + "', 'w'));\n";
    testsupport::WriteFile(dir.File("Torvane.m"),
                           "function Torvane(varargin)\n" + impostor + "end\n");
    // The shadow functions create their marks with fopen, which makes files but no folders.
    // Without this folder, a shadow that ran would leave nothing behind, and the test's check for
    // an empty folder would pass wrongly.
    fs::create_directories(dir.File("shadows-ran"));
    for (const std::string& name : WindowFunctionNames())
        testsupport::WriteFile(dir.File("planes/" + name + ".m"),
                               ShadowFunction(name, dir.File("shadows-ran/" + name)));
    fs::create_directories(dir.File("config"));
}

// Runs the window through the driver's full list of checks, then looks at the files left behind,
// the screenshots and the way Torvane ends. Torvane starts in the plane folder, which MakeInputs
// has filled with shadow functions, so every step also tests that no code from there is run.
TEST_F(GuiTest, WindowDrivenThroughItsCallbacks) {
    ASSERT_NO_FATAL_FAILURE(MakeInputs(dir_, testsupport::BinDir()));
    const std::string trace = dir_.File("trace.txt");
    auto env = DriverEnv("");
    env["MCR_STANDIN_TRACE"] = trace;
    Child torvane({Bin("Torvane")}, env, dir_.File("out.txt"), dir_.File("err.txt"), -1,
                  dir_.File("planes"));
    ASSERT_TRUE(DriverFinished(torvane));

    // The window is open: the main function has returned 0 and Torvane waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The half second before this gives a Torvane that wrongly ends after its main function the
    // time to do so. The trace must then show the main function's return and the start of the
    // wait, but not its end.
    EXPECT_TRUE(torvane.Running());
    auto events = Lines(ReadFile(trace));
    EXPECT_GE(Find(events, "figure 1 opened: Torvane calibration"), 0);
    EXPECT_GE(Find(events, "MATLAB main Torvane returned 0"), 0);
    EXPECT_GE(Find(events, "wait for figures begins"), 0);
    EXPECT_EQ(Find(events, "wait for figures ends"), -1);

    // The driver's checks, each one passed.
    const std::set<std::string> expected = {
        "one-window",      "plane-list",       "table-size",         "build-files", "build-console",
        "chisq-image",     "build-status",     "mirelund-error-red", "hxf-images",  "hxf-error-red",
        "apply-npy",       "apply-truth",      "apply-mat",          "apply-tiff",  "save-height",
        "apply-error-red", "empty-folder-red", "window-alive", "start-folder", "rejected-folder",
        "overwrite-question", "overwrite-kept", "existing-table", "rebuilt", "save-tiff",
        "save-height-ply", "height-readout",   "profile", "report",
        "acceptance-pass", "acceptance-fail", "swapped-sides-red", "header-line-red",
        "board-corners",   "board-model",      "save-ply",           "board-error-red",
        "uncertainty-model", "sigma-map",      "range-map",          "apply-with-sigma",
        "drift-pass",      "drift-fail",       "measure"};
    const std::set<std::string> passed = PassedChecks(dir_);
    for (const std::string& name : expected)
        EXPECT_EQ(passed.count(name), 1u) << name;
    // Validation depends on what the machine offers, so one of two outcomes is accepted: the
    // driver reports that it is missing, or all three checks of a validation that ran have passed.
    EXPECT_TRUE(passed.count("validate-missing") == 1 ||
                (passed.count("validate-tables") == 1 && passed.count("validate-json") == 1 &&
                 passed.count("use-recommended") == 1));
    EXPECT_FALSE(FileExists(dir_.File("impostor-ran")));
    // No file of the user's folder ran as code, and Octave left nothing there.
    EXPECT_GT(WindowFunctionNames().size(), 100u);
    // An empty folder means that no shadow ran. That proves something only if shadows were
    // written, which the count of more than 100 names above makes sure of: if the names were no
    // longer found in the sources, this loop would pass with nothing tested.
    for (const auto& entry : fs::directory_iterator(dir_.File("shadows-ran")))
        ADD_FAILURE() << "the shadowing " << entry.path().filename().string() << ".m ran";
    EXPECT_FALSE(FileExists(dir_.File("planes/octave-workspace")));
    EXPECT_FALSE(FileExists(dir_.File("planes/validate.json")));
    EXPECT_TRUE(FileExists(dir_.File("planes/surfaces.cof")));
    EXPECT_TRUE(FileExists(dir_.File("height.npy")));

    // The screenshot: the window's size, not blank, its controls drawn.
    Picture picture;
    std::string why;
    ASSERT_TRUE(ReadXwd(dir_.File("window.xwd"), &picture, &why)) << why;
    // The pictures are kept outside the test's temporary folder so that they can be looked at
    // after the run. The raw copy below needs overwrite_existing, because copy_file otherwise
    // throws when an earlier run has left its file there.
    const std::string kept = std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-window.png";
    EXPECT_TRUE(WritePng(kept, picture)) << kept;
    fs::copy_file(dir_.File("window.xwd"), std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-window.xwd",
                  fs::copy_options::overwrite_existing);
    int figureWidth = 0, figureHeight = 0;
    std::map<std::string, std::vector<int>> controls;
    // Each line is "figure W H" or "control NAME X Y W H", split at spaces, so a control's name
    // cannot contain one. A name that comes twice keeps its last rectangle and would lower the
    // count of controls checked further down.
    for (const std::string& line : Lines(ReadFile(dir_.File("controls.txt")))) {
        std::istringstream in(line);
        std::string kind, name;
        in >> kind;
        if (kind == "figure") {
            in >> figureWidth >> figureHeight;
        } else if (kind == "control") {
            std::vector<int> r(4);
            in >> name >> r[0] >> r[1] >> r[2] >> r[3];
            controls[name] = r;
        }
    }
    // The window is as wide as the figure but may be up to 120 rows higher because of its bars.
    // How those rows divide between top and bottom is not known here; BottomGap() finds it from
    // the controls.
    EXPECT_EQ(picture.width, figureWidth);
    EXPECT_GE(picture.height, figureHeight);
    EXPECT_LE(picture.height, figureHeight + 120);  // the tool bar on top
    std::set<unsigned> colours;
    // Packs each pixel into one number so that the set counts distinct colours. A blank window has
    // a handful of them, while plots and images drawn in it bring many, hence the limit of 200.
    for (std::size_t k = 0; k + 2 < picture.rgb.size(); k += 3)
        colours.insert((picture.rgb[k] << 16) | (picture.rgb[k + 1] << 8) | picture.rgb[k + 2]);
    EXPECT_GT(colours.size(), 200u) << "the screenshot looks blank";
    Picture profile;
    ASSERT_TRUE(ReadXwd(dir_.File("profile.xwd"), &profile, &why)) << why;
    EXPECT_TRUE(WritePng(std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-profile.png", profile));
    for (const char* name : {"uncertainty", "drift"}) {
        Picture shown;
        ASSERT_TRUE(ReadXwd(dir_.File(std::string(name) + ".xwd"), &shown, &why)) << why;
        EXPECT_TRUE(WritePng(std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-" + name + ".png", shown));
    }
    // The quality view, when coftool could validate.
    Picture quality;
    if (passed.count("validate-tables") == 1) {
        ASSERT_TRUE(ReadXwd(dir_.File("quality.xwd"), &quality, &why)) << why;
        EXPECT_EQ(quality.width, picture.width);
        EXPECT_TRUE(WritePng(std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-quality.png", quality));
    }
    // The board step's view.
    Picture boardView;
    ASSERT_TRUE(ReadXwd(dir_.File("board.xwd"), &boardView, &why)) << why;
    EXPECT_EQ(boardView.width, picture.width);
    EXPECT_TRUE(WritePng(std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-board.png", boardView));
    Picture accepted;
    ASSERT_TRUE(ReadXwd(dir_.File("acceptance.xwd"), &accepted, &why)) << why;
    EXPECT_EQ(accepted.width, picture.width);
    EXPECT_TRUE(WritePng(std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-acceptance.png", accepted));
    EXPECT_EQ(controls.size(), 7u);
    // One gap must fit all controls at once. It is chosen as the gap with the most controls found,
    // and each control is then checked at that gap, so a control that is not drawn is reported by
    // its name.
    const int gap = BottomGap(picture, figureHeight, controls);
    for (const auto& [name, r] : controls)
        EXPECT_TRUE(LooksLikeControl(picture, gap, r, &why)) << name << ": " << why;

    // Closing the window ends Torvane with 0, after the wait.
    testsupport::WriteFile(dir_.File("close"), "");
    EXPECT_EQ(torvane.Wait(120), 0) << ReadFile(dir_.File("err.txt"));
    // The trace is read again because the earlier copy was taken while the window was open. Since
    // closed must be at least 0 and each later index greater than the one before, a missing event,
    // with its index of -1, fails one of these checks.
    events = Lines(ReadFile(trace));
    const int closed = Find(events, "figure 1 closed");
    const int ended = Find(events, "wait for figures ends");
    EXPECT_GE(closed, 0);
    EXPECT_GT(ended, closed);
    EXPECT_GT(Find(events, "application terminated"), ended);
}

// The share of the progress bar's pixels that its fill colour covers.
double ProgressFill(const Picture& picture, const std::vector<int>& r) {
    // Here the rectangle counts rows from the top of the picture, so it is used without the flip
    // that LooksLikeControl does. A margin of 3 rows and 2 columns leaves out the border. A bar
    // 204 wide has 200 columns counted; with 50 of them filled, the share is 0.25. With no pixels
    // to count, the result is 0.
    int filled = 0, total = 0;
    for (int y = r[1] + 3; y < r[1] + r[3] - 3; ++y) {
        for (int x = r[0] + 2; x < r[0] + r[2] - 2; ++x) {
            if (x < 0 || y < 0 || x >= picture.width || y >= picture.height)
                continue;
            const unsigned char* p = picture.At(x, y);
            // Each channel may differ by up to 11 from the fill colour (140, 191, 242), which
            // allows for small differences in drawing.
            filled += std::abs(p[0] - 140) < 12 && std::abs(p[1] - 191) < 12 &&
                      std::abs(p[2] - 242) < 12;
            ++total;
        }
    }
    return total > 0 ? static_cast<double>(filled) / total : 0;
}

// A build of several seconds (2448 x 2048 pixels, 16 planes, order 10 on one
// thread), clicked: screenshots taken meanwhile show its progress bar filling;
// a second build, stopped, leaves the table as it was.
TEST_F(GuiTest, LongBuildShowsProgressAndStopKeepsTheTable) {
    fs::create_directories(dir_.File("big"));
    fs::create_directories(dir_.File("config"));
    auto made = testsupport::Run({Bin("planegen"), "--size", "2448x2048", "--planes", "16",
                                  "--first", "0", "--step", "2", "--spacing", "16",
                                  "--phase-noise", "0.01", "--seed", "1", "--out",
                                  dir_.File("big")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Written into the folder with the planes, so that the window takes the size, the orders and
    // the table's name from there; the driver's "settings-file" check covers this.
    testsupport::WriteFile(dir_.File("big/fringecal.settings"),
                           "fringecal-settings 1\nwidth 2448\nheight 2048\norder 10\n"
                           "intp_order 36\ntable surfaces.cof\n");
    auto env = DriverEnv("long");
    env["MIRELUND_THREADS"] = "1";
    Child torvane({Bin("Torvane")}, env, dir_.File("out.txt"), dir_.File("err.txt"), -1,
                  dir_.Path());
    ASSERT_TRUE(DriverFinished(torvane));
    const std::set<std::string> passed = PassedChecks(dir_);
    for (const char* name : {"settings-file", "long-build", "stopped", "idle-after-stop"})
        EXPECT_EQ(passed.count(name), 1u) << name;

    // The bar filled in steps while the build ran.
    std::vector<int> bar(4);
    // If progress.txt is missing, the rectangle stays at zeros, every fill is 0, and the check for
    // distinct fills below fails.
    std::istringstream(ReadFile(dir_.File("progress.txt"))) >> bar[0] >> bar[1] >> bar[2] >> bar[3];
    std::vector<double> fills;
    std::set<int> distinct;
    // Up to 16 screenshots are looked at, and absent ones are skipped, because how many the driver
    // can take depends on how long the build runs on this machine.
    for (int k = 1; k <= 16; ++k) {
        Picture shot;
        std::string why;
        if (!ReadXwd(dir_.File("progress-" + std::to_string(k) + ".xwd"), &shot, &why))
            continue;
        const double fill = ProgressFill(shot, bar);
        fills.push_back(fill);
        // Fills near 0 and 1 are left out: an empty or a full bar shows no progress. The rest are
        // counted by whole percent, so 0.314 and 0.318 count once as 31. Two distinct values are
        // enough to show that the bar moved while the build ran.
        if (fill > 0.02 && fill < 0.98)
            distinct.insert(static_cast<int>(fill * 100));
        if (k == 6 || k == 10)
            WritePng(std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-progress-" + std::to_string(k) +
                         ".png",
                     shot);
    }
    std::ostringstream seen;
    for (double fill : fills)
        seen << fill << " ";
    EXPECT_GE(distinct.size(), 2u) << "bar fills: " << seen.str();
    Picture stopped;
    std::string why;
    ASSERT_TRUE(ReadXwd(dir_.File("stopped.xwd"), &stopped, &why)) << why;
    EXPECT_TRUE(WritePng(std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-stopped.png", stopped));
    testsupport::WriteFile(dir_.File("close"), "");
    EXPECT_EQ(torvane.Wait(120), 0) << ReadFile(dir_.File("err.txt"));
}

// Settings remembered across two starts in the user's configuration folder,
// and written beside the planes only on "Save settings".
TEST_F(GuiTest, SettingsAreRememberedAcrossTwoStarts) {
    fs::create_directories(dir_.File("planes"));
    fs::create_directories(dir_.File("config"));
    const auto made = testsupport::Run({Bin("planegen"), "--size", "320x240", "--planes", "6",
                                        "--first", "0", "--step", "5", "--spacing", "16",
                                        "--out", dir_.File("planes")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const char* step : {"remember1", "remember2"}) {
        SCOPED_TRACE(step);
        // Files of the first start would mislead the second: an old "ready" would end the wait
        // before the driver had done anything, and an old "close" would ask the new window to
        // close. The configuration folder is left alone, since it carries the settings from one
        // start to the next.
        fs::remove(dir_.File("ready"));
        fs::remove(dir_.File("close"));
        Child torvane({Bin("Torvane")}, DriverEnv(step), dir_.File("out.txt"),
                      dir_.File("err.txt"), -1, dir_.Path());
        ASSERT_TRUE(DriverFinished(torvane));
        const std::set<std::string> passed = PassedChecks(dir_);
        EXPECT_EQ(passed.count(step == std::string("remember1") ? "saved-settings" : "remembered"),
                  1u);
        testsupport::WriteFile(dir_.File("close"), "");
        EXPECT_EQ(torvane.Wait(120), 0) << ReadFile(dir_.File("err.txt"));
    }
    // The settings file is compared whole, including the order of its lines. For the remembered
    // settings, the check below looks at the beginning alone, the format line and the folder.
    EXPECT_EQ(ReadFile(dir_.File("planes/fringecal.settings")),
              "fringecal-settings 1\nwidth 320\nheight 240\norder 5\nintp_order 15\n"
              "table day1.cof\n");
    const std::string remembered = ReadFile(dir_.File("config/fringecal/window.settings"));
    EXPECT_EQ(remembered.rfind("fringecal-settings 1\nfolder " + dir_.File("planes") + "\n", 0),
              0u)
        << remembered;
    // Nothing else was written into the plane folder.
    for (const auto& entry : fs::directory_iterator(dir_.File("planes"))) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("plane", 0) == 0 || name == "fringecal.settings") << name;
    }
}

// cmake --install into a fresh tree; Torvane started from it in a plane
// folder, with the build tree hidden under an empty file system (a mount
// namespace of its own), opens the window, which builds a table with the
// installed plug-ins.
TEST_F(GuiTest, InstalledTreeOpensTheWindowAndBuilds) {
    // Tries the namespace first, since creating one needs rights that a test run may not have;
    // without them the test is skipped.
    if (testsupport::Run({"unshare", "-m", "true"}).exitCode != 0)
        GTEST_SKIP() << "unshare -m (a mount namespace, as root) hides the build tree";
    const auto installed = testsupport::Run(
        {CALIB_CMAKE_COMMAND, "--install", CALIB_BUILD_DIR, "--prefix", dir_.File("tree")});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    fs::create_directories(dir_.File("planes"));
    fs::create_directories(dir_.File("config"));
    const auto made = testsupport::Run({Bin("planegen"), "--size", "640x480", "--planes", "8",
                                        "--first", "0", "--step", "5", "--spacing", "16",
                                        "--out", dir_.File("planes")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The shell gets "sh" as $0, the build folder as $1 and the installed program as $2, so paths
    // with spaces stay whole. Private propagation keeps the mount out of the rest of the system.
    // If the mount fails, && stops the program from starting with the build tree still visible.
    // exec puts Torvane in the shell's place, so the exit status that Wait() gives is Torvane's
    // own.
    Child torvane({"unshare", "-m", "--propagation", "private", "sh", "-c",
                   "mount -t tmpfs none \"$1\" && exec \"$2\"", "sh", CALIB_BUILD_DIR,
                   dir_.File("tree/bin/Torvane")},
                  DriverEnv("installed"), dir_.File("out.txt"), dir_.File("err.txt"), -1,
                  dir_.File("planes"));
    ASSERT_TRUE(DriverFinished(torvane));
    const std::set<std::string> passed = PassedChecks(dir_);
    for (const char* name : {"installed-code", "installed-help", "start-folder", "installed-build"})
        EXPECT_EQ(passed.count(name), 1u) << name;
    EXPECT_TRUE(FileExists(dir_.File("planes/surfaces.cof")));
    testsupport::WriteFile(dir_.File("close"), "");
    EXPECT_EQ(torvane.Wait(120), 0) << ReadFile(dir_.File("err.txt"));
}

// The Screen step and the ripple: plane files with a ripple of 0.05 rad at
// k = 4, a patch of plane 3 off by one fringe and three spikes; screened,
// the ripple measured and taken out, and a table built from the result.
TEST_F(GuiTest, ScreeningAndRippleSteps) {
    fs::create_directories(dir_.File("faulty"));
    fs::create_directories(dir_.File("scene"));
    fs::create_directories(dir_.File("config"));
    const auto made = testsupport::Run({Bin("planegen"), "--size", "640x480", "--planes", "8",
                                        "--first", "0", "--step", "5", "--spacing", "16",
                                        "--phase-noise", "0.01", "--ripple", "4:0.05:0",
                                        "--out", dir_.File("faulty"), "--scene",
                                        dir_.File("scene")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::ostringstream faulty;
    int index = 0;
    for (const std::string& line : Lines(ReadFile(dir_.File("faulty/plane3.txt")))) {
        std::istringstream in(line);
        double x, y, phase, z;
        in >> x >> y >> phase >> z;
        // Samples are counted from 0 in the file's order. The 96 samples from 200 to 295 get one
        // whole fringe, 2 pi, and the samples 500, 700 and 900 get 1.5 rad each, which makes them
        // single spikes away from the patch.
        if (index >= 200 && index < 296)
            phase += 2 * 3.14159265358979323846;
        if (index == 500 || index == 700 || index == 900)
            phase += 1.5;
        // A number in %.9g takes at most 16 characters, such as -1.23456789e+100, so four of them
        // with their separators and the final zero need 69 bytes and fit.
        char text[160];
        std::snprintf(text, sizeof text, "%.9g %.9g %.9g %.9g\n", x, y, phase, z);
        faulty << text;
        ++index;
    }
    testsupport::WriteFile(dir_.File("faulty/plane3.txt"), faulty.str());
    Child torvane({Bin("Torvane")}, DriverEnv("steps"), dir_.File("out.txt"), dir_.File("err.txt"),
                  -1, dir_.File("faulty"));
    ASSERT_TRUE(DriverFinished(torvane));
    const std::set<std::string> passed = PassedChecks(dir_);
    for (const char* name : {"steps-start", "screen-counts", "screen-samples", "screen-use",
                             "ripple-line", "ripple-nothing-written", "ripple-corrected",
                             "ripple-apply", "ripple-gone", "screen-asks", "screen-kept"})
        EXPECT_EQ(passed.count(name), 1u) << name;
    // Nothing was written into the plane folder.
    for (const auto& entry : fs::directory_iterator(dir_.File("faulty"))) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.rfind("plane", 0), 0u) << name;
    }
    for (const char* view : {"screen", "ripple"}) {
        Picture shot;
        std::string why;
        ASSERT_TRUE(ReadXwd(dir_.File(std::string(view) + ".xwd"), &shot, &why)) << why;
        EXPECT_TRUE(WritePng(std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-" + view + ".png", shot));
    }
    testsupport::WriteFile(dir_.File("close"), "");
    EXPECT_EQ(torvane.Wait(120), 0) << ReadFile(dir_.File("err.txt"));
}

// The window on the laptop screens it must fit: every control inside the
// screen and no label's or button's text cut, after a validation and a
// ripple measurement have filled the texts.
TEST_F(GuiTest, NothingClippedOnSmallScreens) {
    fs::create_directories(dir_.File("planes"));
    const auto made = testsupport::Run({Bin("planegen"), "--size", "640x480", "--planes", "8",
                                        "--first", "0", "--step", "5", "--spacing", "16",
                                        "--phase-noise", "0.01", "--out", dir_.File("planes")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const char* size : {"1280x800", "1366x768"}) {
        SCOPED_TRACE(size);
        // Clearing the configuration folder gives the second screen size a first start as well;
        // otherwise, settings remembered from the run at the first size could change what the
        // window shows.
        fs::remove_all(dir_.File("config"));
        fs::create_directories(dir_.File("config"));
        fs::remove(dir_.File("ready"));
        fs::remove(dir_.File("close"));
        // A server of the wanted size, used in place of the fixture's, which stays at 1600x1000.
        // It is declared before torvane, so at the end of each round the window's process goes
        // first and its display after it.
        VirtualDisplay display(dir_, size);
        ASSERT_FALSE(display.Name().empty());
        Child torvane({Bin("Torvane")}, DriverEnv("fit", &display), dir_.File("out.txt"),
                      dir_.File("err.txt"), -1, dir_.File("planes"));
        ASSERT_TRUE(DriverFinished(torvane));
        const std::set<std::string> passed = PassedChecks(dir_);
        for (const char* name : {"fit-inside", "fit-text", "fit-figure"})
            EXPECT_EQ(passed.count(name), 1u) << name;
        Picture shot;
        std::string why;
        ASSERT_TRUE(ReadXwd(dir_.File("fit.xwd"), &shot, &why)) << why;
        // Comparing with the size's own text makes sure that the screenshot covers the whole small
        // screen, so that the kept picture shows what a user of such a laptop would see.
        EXPECT_EQ(std::to_string(shot.width) + "x" + std::to_string(shot.height), size);
        EXPECT_TRUE(WritePng(std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-fit-" + size + ".png", shot));
        testsupport::WriteFile(dir_.File("close"), "");
        EXPECT_EQ(torvane.Wait(120), 0) << ReadFile(dir_.File("err.txt"));
    }
}

// A copy of the program in ROOT/bin with its key file, and the host libraries
// in ROOT/lib, where the program finds them; the component is the caller's.
fs::path InstallProgram(const fs::path& root) {
    // copy_file throws when its target exists, so each root can be used once; the callers pass
    // their test's own folder. The function returns the bin folder, where the caller must add
    // Torvane_component before the program is started.
    const fs::path bin = root / "bin";
    const fs::path built = testsupport::BinDir();
    fs::create_directories(bin);
    fs::create_directories(root / "lib");
    fs::copy_file(built / "Torvane", bin / "Torvane");
    fs::copy_file(built / "Torvane.sessionkey", bin / "Torvane.sessionkey");
    for (const auto& entry : fs::directory_iterator(built.parent_path() / "lib")) {
        // is_regular_file follows symbolic links, so a library's versioned link is copied too, as
        // a full file under the link's name, and the program finds each name that it asks for.
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), root / "lib" / entry.path().filename());
    }
    return bin;
}

// A copy of the program whose component has its MATLAB code but no plug-ins
// built for Octave beside it: the main function fails, and Torvane ends at
// once with its result.
TEST_F(GuiTest, FailingMainFunctionEndsTorvaneWithItsResult) {
    const fs::path bin = InstallProgram(dir_.Path());
    // Without the recursive option, fs::copy takes the files of the component's folder but does
    // not descend into its subfolders.
    fs::copy(Bin("Torvane_component"), bin / "Torvane_component");
    const std::string trace = dir_.File("trace.txt");
    Child torvane({(bin / "Torvane").string()},
                  {{"DISPLAY", display_->Name()}, {"MCR_STANDIN_TRACE", trace}},
                  dir_.File("out.txt"), dir_.File("err.txt"), -1, dir_.Path());
    EXPECT_EQ(torvane.Wait(120), 1);
    const std::string err = ReadFile(dir_.File("err.txt"));
    EXPECT_NE(err.find("Error in Torvane: cannot find Mirelund, Pendrake on the MATLAB path"),
              std::string::npos)
        << err;
    const auto events = Lines(ReadFile(trace));
    EXPECT_GE(Find(events, "MATLAB main Torvane returned 1"), 0);
    // The shorter prefix covers both the start and the end of the wait: after a failed main
    // function, Torvane must not begin to wait for windows at all.
    EXPECT_EQ(Find(events, "wait for figures"), -1);
}

// The runtime's side, with the probe component and a MATLAB main function of
// this test: the command line arrives as texts, byte for byte; the record's
// path entries that exist are on the path; the function's number is the exit
// code, and a function that raises an error or returns no number gives 1.
TEST_F(GuiTest, MatlabMainGetsTheCommandLineAndGivesItsResult) {
    const fs::path bin = InstallProgram(dir_.Path());
    fs::create_directories(bin / "Torvane_component");
    fs::create_directories(bin / "toolbox/matlab/general");
    // The probe library takes the component's file name, so the copied program loads it as its own
    // component.
    fs::copy_file(TORVANE_PROBE, bin / "Torvane_component/Torvane.so");
    testsupport::WriteFile((bin / "toolbox/matlab/general/probepath.m").string(),
                           "function probepath()\nend\n");
    // The function writes the number of its arguments, whether probepath is found, and each
    // argument in brackets on a line; exist gives 2 for a file on the path. Its result is the
    // first argument as a number, so each case below chooses its own exit code. An argument
    // "raise" stops it with an error before a result is set.
    testsupport::WriteFile((bin / "Torvane_component/Torvane.m").string(),
                           "function r = Torvane(varargin)\n"
                           "  fid = fopen(getenv('PROBE_ARGS_OUT'), 'w');\n"
                           "  fprintf(fid, '%d arguments, probepath %d\\n', nargin, "
                           "exist('probepath', 'file'));\n"
                           "  for k = 1:nargin, fprintf(fid, '[%s]\\n', varargin{k}); end\n"
                           "  fclose(fid);\n"
                           "  if strcmp(varargin{1}, 'raise'), error('raised on purpose'); end\n"
                           "  r = str2double(varargin{1});\n"
                           "end\n");
    // The first case has a quote, a newline and a piece of MATLAB code among its arguments. If the
    // command line were pasted into code instead of being passed as texts, the last argument would
    // run and the exit code would be 9, not 3. For "no number", str2double gives NaN, which must
    // end as 1.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string seen;
    } cases[] = {
        {{"3", "it's", "a\nb", "');exit(9);%"},
         3,
         "4 arguments, probepath 2\n[3]\n[it's]\n[a\nb]\n[');exit(9);%]\n"},
        {{"0"}, 0, "1 arguments, probepath 2\n[0]\n"},
        {{"raise"}, 1, "1 arguments, probepath 2\n[raise]\n"},
        {{"no number"}, 1, "1 arguments, probepath 2\n[no number]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {(bin / "Torvane").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string seen = dir_.File("seen.txt");
        Child torvane(
            argv, {{"DISPLAY", display_->Name()}, {"PROBE_MATLAB", "1"}, {"PROBE_ARGS_OUT", seen}},
            dir_.File("out.txt"), dir_.File("err.txt"), -1, dir_.Path());
        EXPECT_EQ(torvane.Wait(120), c.exitCode) << ReadFile(dir_.File("err.txt"));
        EXPECT_EQ(ReadFile(seen), c.seen);
        if (c.args[0] == "raise") {
            EXPECT_NE(ReadFile(dir_.File("err.txt")).find("Error in Torvane: raised on purpose"),
                      std::string::npos);
        }
    }
}

// Where the window cannot open, one line says why and the console usage
// follows; the console commands never start Octave.
TEST(GuiUnavailable, OneLineReasonThenTheUsage) {
    const std::string torvane = testsupport::BinDir() + "/Torvane";
    // Each case takes away one thing that the window needs. The second sets DISPLAY to a value, so
    // that the absent Octave is the reason given and not the absent display.
    const struct {
        std::map<std::string, std::string> env;
        const char* reason;
    } cases[] = {
        {{{"DISPLAY", ""}}, "there is no display (DISPLAY is not set)"},
        {{{"DISPLAY", ":0"}, {"PATH", "/nonexistent"}},
         "GNU Octave was not found (no octave on PATH)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        testsupport::ProcessOptions options;
        options.env = c.env;
        const auto result = testsupport::Run({torvane}, options);
        // Falling back to the usage text counts as success, hence 0. The error output is compared
        // whole, so a second line of any kind fails the test.
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err,
                  std::string("Torvane: the calibration window cannot open: ") + c.reason + "\n");
        EXPECT_EQ(result.out.rfind("usage: Torvane calibrate", 0), 0u) << result.out;
    }
    testsupport::TempDir dir;
    testsupport::ProcessOptions options;
    options.env = {{"DISPLAY", ":0"}, {"MCR_STANDIN_TRACE", dir.File("trace.txt")}};
    const auto help = testsupport::Run({torvane, "help"}, options);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: Torvane calibrate", 0), 0u);
    // Here a display is named and PATH is left as it is, so nothing but the command itself keeps
    // the window from opening. The trace must show no start of the MATLAB main function.
    EXPECT_EQ(ReadFile(dir.File("trace.txt")).find("MATLAB main"), std::string::npos);
}

}  // namespace

// The Recordings step: recordings of four planes and of the scene, a manifest
// that names a FIFO; the step's window driven by recordingsdriver.m.
TEST_F(GuiTest, RecordingsStepFromManifestToHeights) {
    const std::string bin = testsupport::BinDir();
    auto made = testsupport::Run({bin + "/planegen", "--size", "160x120", "--camera-focal", "200", "--planes", "4",
                                  "--first", "0", "--step", "10", "--phase-noise", "0.01", "--recordings",
                                  dir_.File("rec"), "--scene", dir_.File("scene")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // A FIFO without a writer blocks whoever opens it for reading in the usual way. The manifest
    // below names it as a recording, so a reader that does not look at the kind of file first
    // would hang the window; the driver's "fifo-refused" check expects a refusal.
    ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
    testsupport::WriteFile(dir_.File("bad.txt"), "fringecal-recordings 1\n0 1 fifo\n");
    // The environment is written out here instead of coming from DriverEnv(), because another
    // driver script runs the window and it takes no step name.
    Child torvane({Bin("Torvane")},
                  {{"DISPLAY", display_->Name()},
                   {"TORVANE_GUI_TEST_DIR", dir_.Path()},
                   {"MCR_STANDIN_OCTAVE_DRIVER", testsupport::SourceDir() + "/tests/gui/recordingsdriver.m"}},
                  dir_.File("out.txt"), dir_.File("err.txt"), -1, dir_.Path());
    ASSERT_TRUE(WaitForFile(dir_.File("ready"), torvane, 300))
        << "the driver did not finish\n"
        << ReadFile(dir_.File("err.txt")) << ReadFile(dir_.File("results.txt"));
    const std::set<std::string> expected = {"step-window", "fifo-refused", "plane-folder", "positions",
                                            "plane-files", "phase-image", "phase-of-position", "planes-step",
                                            "built", "object-heights"};
    std::set<std::string> passed;
    // Reads the results by the same rules as PassedChecks(): information is printed, every other
    // line must begin with "ok ", and the names that follow are collected.
    for (const std::string& line : Lines(ReadFile(dir_.File("results.txt")))) {
        if (line.rfind("info ", 0) == 0) {
            std::printf("%s\n", line.c_str());
            continue;
        }
        EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
        if (line.rfind("ok ", 0) == 0)
            passed.insert(line.substr(3));
    }
    for (const std::string& name : expected)
        EXPECT_EQ(passed.count(name), 1u) << name;
    Picture picture;
    std::string why;
    ASSERT_TRUE(ReadXwd(dir_.File("recordings.xwd"), &picture, &why)) << why;
    EXPECT_TRUE(WritePng(std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-recordings.png", picture));
    std::set<unsigned> colours;
    for (std::size_t k = 0; k + 2 < picture.rgb.size(); k += 3)
        colours.insert((picture.rgb[k] << 16) | (picture.rgb[k + 1] << 8) | picture.rgb[k + 2]);
    EXPECT_GT(colours.size(), 100u) << "the screenshot looks blank";
    Picture window;
    // The picture of the main window is a bonus for whoever looks at the results: when it is
    // absent, the test goes on, unlike for recordings.xwd above, which must be readable.
    if (ReadXwd(dir_.File("window.xwd"), &window, &why)) {
        EXPECT_TRUE(WritePng(std::string(CALIB_GUI_OUTPUT_DIR) + "/gui-recordings-main.png", window));
    }
    testsupport::WriteFile(dir_.File("close"), "");
    EXPECT_EQ(torvane.Wait(120), 0) << ReadFile(dir_.File("err.txt"));
}
