#include "applystream.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "applyio.h"
#include "cli.h"
#include "npy.h"

using namespace tablebuilder;

namespace coftool {

namespace {

constexpr std::size_t kOneMap = static_cast<std::size_t>(-1);

// A queue of at most 'capacity' items between two threads; Close ends it.
template <class T>
class Handover {
  public:
    explicit Handover(std::size_t most) : capacity(most) {}
    bool Put(T item) {
        std::unique_lock<std::mutex> lock(mutex);
        cue.wait(lock, [&] { return items.size() < capacity || closed; });
        if (closed)
            return false;
        items.push_back(std::move(item));
        cue.notify_all();
        return true;
    }
    bool Take(T* item) {
        std::unique_lock<std::mutex> lock(mutex);
        cue.wait(lock, [&] { return !items.empty() || closed; });
        if (items.empty())
            return false;
        *item = std::move(items.front());
        items.pop_front();
        cue.notify_all();
        return true;
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        cue.notify_all();
    }

  private:
    std::size_t capacity;
    std::mutex mutex;
    std::condition_variable cue;
    std::deque<T> items;
    bool closed = false;
};

struct Frame {
    std::size_t index = 0;
    StreamInput input;
    std::unique_ptr<InputMap> phase;
    FloatMap heights;
    std::string error;  // the frame could not be read
};

std::string FileName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The maps of a folder (.npy, .tif, .tiff), in the order of their names.
bool FolderMaps(const std::string& folder, std::vector<std::string>* paths, std::string* error) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        *error = "cannot read the folder " + folder;
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] != '.' && MapFormatOf(name) != MapFormat::Unknown)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        paths->push_back(folder + "/" + name);
    return true;
}

// The maps of one file: a multi-page TIFF or a 3-D .npy stack gives one
// input per page.  A .npy file's header says how many; a TIFF's pages are
// counted by reading them.
bool FileMaps(const std::string& path, std::vector<StreamInput>* out, std::string* error) {
    if (MapFormatOf(path) == MapFormat::Npy) {
        MappedFile file;
        npy::Array header;
        std::size_t offset = 0;
        std::string why;
        if (file.Open(path, &why) &&
            npy::DecodeHeader(file.Bytes(), file.Size(), file.Size(), path, &header, &offset,
                              &why) &&
            header.shape.size() == 3) {
            for (std::size_t p = 0; p < header.shape[0]; ++p)
                out->push_back({path, p});
        } else {
            out->push_back({path, kOneMap});  // read (and refused, if so) in its turn
        }
        return true;
    }
    Map map;
    if (!ReadMap(path, 0, &map, error))
        return false;
    std::string none;
    if (!ReadMap(path, 1, &map, &none)) {
        out->push_back({path, kOneMap});
        return true;
    }
    std::size_t pages = 2;
    while (ReadMap(path, pages, &map, &none))
        ++pages;
    for (std::size_t p = 0; p < pages; ++p)
        out->push_back({path, p});
    return true;
}

}  // namespace

std::string StreamOutputPath(const std::string& dir, const StreamInput& input,
                             const std::string& suffix) {
    std::string name = FileName(input.path);
    const std::size_t dot = name.find_last_of('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ending = dot == std::string::npos ? std::string() : name.substr(dot);
    if (input.page != kOneMap) {
        char page[32];
        std::snprintf(page, sizeof page, "-%04zu", input.page);
        stem += page;
    }
    if (!suffix.empty())
        stem += "." + suffix;
    return dir + "/" + stem + ending;
}

int ApplyStream(const std::string& tablePath, const std::vector<std::string>& inputs,
                const std::string& outDir, const std::string* maskPath) {
    const char* cmd = "apply";
    std::string error;
    if (!IsFolder(outDir))
        return Failure(cmd, "--out-dir " + outDir + " is not a folder");
    std::vector<StreamInput> maps;
    for (const std::string& input : inputs) {
        std::vector<std::string> files;
        if (IsFolder(input)) {
            if (!FolderMaps(input, &files, &error))
                return Failure(cmd, error);
        } else {
            if (MapFormatOf(input) == MapFormat::Unknown)
                return Usage(cmd, input + ": unknown map format (use .npy, .tif or .tiff)");
            files.push_back(input);
        }
        for (const std::string& file : files) {
            if (!FileMaps(file, &maps, &error))
                return Failure(cmd, error);
        }
    }
    if (maps.empty())
        return Failure(cmd, "no phase maps to apply the table to");
    // No output may replace an input, nor two outputs each other.
    CommandFiles files;
    files.Input(tablePath);
    for (const StreamInput& map : maps)
        files.Input(map.path);
    if (maskPath)
        files.Input(*maskPath);
    std::vector<std::string> outputs;
    int status = kOk;
    for (const StreamInput& map : maps) {
        outputs.push_back(StreamOutputPath(outDir, map, ""));
        if (!files.Output(cmd, outputs.back(), &status))
            return status;
    }

    LoadedTable loaded;
    if (!LoadTable(tablePath, &loaded, &error))
        return Failure(cmd, error);
    const coefficientfile::Table& table = loaded.table;
    InputMap mask;
    if (maskPath && !LoadMap("mask", *maskPath, table, &mask, &error))
        return Failure(cmd, error);

    // Reading, evaluating and writing overlap: one thread reads ahead, this
    // one evaluates on all cores, one writes behind.
    Handover<Frame> toEvaluate(2), toWrite(2);
    // The heights' memory goes round: written frames give theirs back, so
    // that its pages are faulted in once, not once a map.
    Handover<FloatMap> spare(4);
    std::thread reader([&] {
        for (std::size_t i = 0; i < maps.size(); ++i) {
            Frame frame;
            frame.index = i;
            frame.input = maps[i];
            frame.phase.reset(new InputMap);
            if (maps[i].page == kOneMap) {
                LoadMap("phase", maps[i].path, table, frame.phase.get(), &frame.error);
            } else if (ReadMap(maps[i].path, maps[i].page, &frame.phase->map, &frame.error)) {
                InputMap& p = *frame.phase;
                p.rows = p.map.rows;
                p.cols = p.map.cols;
                p.view = SampleView::Of(p.map);
                if (p.rows != static_cast<std::size_t>(table.Height()) ||
                    p.cols != static_cast<std::size_t>(table.Width())) {
                    frame.error = "phase map " + maps[i].path + " page " +
                                  std::to_string(maps[i].page) + " is not of the table's size";
                }
            }
            const bool failed = !frame.error.empty();
            if (!toEvaluate.Put(std::move(frame)) || failed)
                break;
        }
        toEvaluate.Close();
    });
    std::string writeError;
    std::thread writer([&] {
        Frame frame;
        while (toWrite.Take(&frame)) {
            std::string why;
            if (!SaveFloatMap(outputs[frame.index], frame.heights.rows, frame.heights.cols,
                              frame.heights.data(), &why)) {
                writeError = why;
                toWrite.Close();
                toEvaluate.Close();
                spare.Close();
                return;
            }
            spare.Put(std::move(frame.heights));
        }
    });
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const int threads = ApplyThreads();
    std::string readError;
    std::size_t done = 0;
    Frame frame;
    while (toEvaluate.Take(&frame)) {
        if (!frame.error.empty()) {
            readError = frame.error;
            break;
        }
        FloatMap used;
        if (done >= 3 && spare.Take(&used))
            frame.heights = std::move(used);
        else
            frame.heights.Allocate(frame.phase->rows, frame.phase->cols);
        EvaluateAll(table, loaded.coefficients, frame.phase->view, maskPath ? &mask.view : nullptr,
                    EvaluateRules(), frame.heights.data(), threads);
        frame.phase.reset();
        if (!toWrite.Put(std::move(frame)))
            break;
        ++done;
        if (terminal)
            std::fprintf(stderr, "\rcoftool apply: %zu of %zu maps", done, maps.size());
    }
    toEvaluate.Close();
    toWrite.Close();
    spare.Close();
    reader.join();
    writer.join();
    if (terminal)
        std::fprintf(stderr, "\n");
    if (!readError.empty())
        return Failure(cmd, readError);
    if (!writeError.empty())
        return Failure(cmd, writeError);
    return kOk;
}

}  // namespace coftool
