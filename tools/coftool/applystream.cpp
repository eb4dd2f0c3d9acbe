/*
 * Applies one coefficient table to a list of phase maps in three overlapping stages. The arguments
 * are expanded into one entry per map or page, and the output paths are checked before anything is
 * evaluated. A reader thread then fills frames, the calling thread evaluates their heights, and
 * one or more writer threads save them; bounded queues join the stages, and a third queue carries
 * height buffers back. A frame's index into the list finds its output paths. Closing the queues is
 * how the end of the input, or a failure in one stage, reaches the others.
 */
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
#include "applyoutputs.h"
#include "cli.h"
#include "libraries.h"
#include "npy.h"
#include "ripplecommand.h"
#include "uncertaintycommands.h"

using namespace tablebuilder;

namespace coftool {

namespace {

// Page value of an input that is a whole file rather than a page of a stack. The largest size_t
// does not collide with real pages, which count from 0.
constexpr std::size_t kOneMap = static_cast<std::size_t>(-1);

// A queue of at most 'capacity' items between two threads; Close ends it.
template <class T>
class Handover {
  public:
    explicit Handover(std::size_t most) : capacity(most) {}
    // Waits while the queue is full. Returns false once the queue is closed, even if there is
    // room, and the item is then dropped, so a producer can take the result as its signal to stop.
    bool Put(T item) {
        std::unique_lock<std::mutex> lock(mutex);
        cue.wait(lock, [&] { return items.size() < capacity || closed; });
        if (closed)
            return false;
        items.push_back(std::move(item));
        // Producers and consumers wait on the same condition variable, so notify_all is needed:
        // waking a single thread could pick one whose condition still does not hold and leave the
        // right one asleep.
        cue.notify_all();
        return true;
    }
    // Waits for an item. Items put before Close still come out, and false means closed and empty,
    // so a consumer that loops on Take finishes the work already handed over.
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

// One map on its way through the stages. It is moved from queue to queue, not copied, so one
// thread owns it at a time. An error set by the reader travels with it, so that the failure is met
// in the maps' order.
struct Frame {
    std::size_t index = 0;
    StreamInput input;
    std::unique_ptr<InputMap> phase;
    std::unique_ptr<InputMap> truth, modulation;  // each map's own, from a folder
    std::shared_ptr<MappedStack> stack;  // holds the mapped stack that phase views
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
    // readdir promises no order, so the names are sorted. The comparison is by character:
    // map10.npy comes before map2.npy.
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
        // A shape of (5, 1024, 1280) gives pages 0 to 4. A stack of one page still becomes page 0,
        // with a numbered output, and a stack of none adds nothing.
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
    // A TIFF without a readable second page counts as a single map, so its output gets no page
    // number. The reason is left in none and not reported, since running past the last page is the
    // expected end here.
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

// Page 3 of scans/wall.tif with suffix sigma gives DIR/wall-0003.sigma.tif; with suffix xyz and
// ending .npy it gives DIR/wall-0003.xyz.npy. The input's folder is left out, so equal names from
// two folders lead to the same output, which ApplyStreamCommand refuses before any evaluation.
std::string StreamOutputPath(const std::string& dir, const StreamInput& input,
                             const std::string& suffix, const std::string& ending) {
    std::string name = FileName(input.path);
    const std::size_t dot = name.find_last_of('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string end = dot == std::string::npos ? std::string() : name.substr(dot);
    if (!ending.empty())
        end = ending;
    if (input.page != kOneMap) {
        char page[32];
        std::snprintf(page, sizeof page, "-%04zu", input.page);
        stem += page;
    }
    if (!suffix.empty())
        stem += "." + suffix;
    return dir + "/" + stem + end;
}

// The scan ends at --, so a word --out-dir after it does not ask for the stream.
bool WantsStream(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            return false;
        if (arg == "--out-dir")
            return true;
    }
    return false;
}

const char kApplyStreamHelp[] =
    "\n"
    "The stream: coftool apply FILE.cof PHASE... --out-dir DIR [options]\n"
    "applies the table, loaded once, to every map of PHASE... (maps, folders of\n"
    ".npy and TIFF maps, multi-page TIFFs and 3-D .npy stacks, a page a map),\n"
    "reading the next map and writing the last while the present one is\n"
    "evaluated.  Each output is named after its input in DIR: NAME.EXT for a map,\n"
    "NAME-PPPP.EXT for page PPPP of a stack; its side outputs NAME.errors.EXT,\n"
    "NAME.sigma.EXT, NAME.range.EXT and NAME.xyz.npy.  No output may replace an\n"
    "input or another output.  What the single form prints comes for each map\n"
    "after a line naming it.\n"
    "\n"
    "  --mask MASK      one mask for every map\n"
    "  --truth TRUTH    a folder: each map's known heights are its namesake in it\n"
    "                   (the same page of a stack); a map: the same for every map\n"
    "  --errors         with --truth: write each map's height - truth\n"
    "  --modulation MOD a folder (each map's namesake) or one map, as --truth\n"
    "  --sigma, --range write each map's uncertainty maps; --clip and\n"
    "  --uncertainty M  as in the single form\n"
    "  --ripple FILE    as in the single form, for every map\n"
    "  --lateral FILE --xyz\n"
    "                   write each map's metric points (rows x columns x 3)\n";

namespace {

// A per-map input given as a folder (each map's namesake in it) or as one map
// for all.
struct MapSource {
    std::string path;
    bool folder = false;
    InputMap shared;  // the one map, when not a folder
    // The namesake has the same ending too: for scans/a.tif it is a.tif in the folder, not a.npy.
    // Without a folder the input plays no part.
    std::string For(const StreamInput& input) const {
        return folder ? path + "/" + FileName(input.path) : path;
    }
};

// Reads the map of input from source: its namesake (the same page of a
// stack) or nothing when the one shared map is used.
// Reads the map of input at path into map: the file (mapped where it can
// be), or its page.
bool ReadInputMap(const char* what, const std::string& path, const StreamInput& input,
                  const coefficientfile::Table& table, InputMap* map, std::string* error) {
    if (input.page == kOneMap)
        return LoadMap(what, path, table, map, error);
    if (!ReadMap(path, input.page, &map->map, error))
        return false;
    // LoadMap is not used for a page, so the size and the view are set here by hand. The view is
    // made from map->map, so it has to come after the read.
    map->rows = map->map.rows;
    map->cols = map->map.cols;
    map->view = SampleView::Of(map->map);
    if (map->rows != static_cast<std::size_t>(table.Height()) ||
        map->cols != static_cast<std::size_t>(table.Width())) {
        *error = std::string(what) + " map " + path + " page " + std::to_string(input.page) +
                 " is not of the table's size";
        return false;
    }
    return true;
}

bool ReadFrameMap(const char* what, const MapSource& source, const StreamInput& input,
                  const coefficientfile::Table& table, std::unique_ptr<InputMap>* out,
                  std::string* error) {
    // Leaves out null and reports success when there is no folder: the writer then takes the
    // shared map, or none if the option was not given.
    if (!source.folder)
        return true;
    out->reset(new InputMap);
    return ReadInputMap(what, source.For(input), input, table, out->get(), error);
}

}  // namespace

// Goes from cheap checks to costly work: the options, the list of maps, the outputs' names, then
// the table and the shared maps, and last the threads. Misused options are reported through Usage,
// files that fail through Failure.
int ApplyStreamCommand(int argc, char** argv, int (*help)()) {
    const char* cmd = "apply";
    Parsed p = ParseArgs(argc, argv,
                         {{"--out-dir", 1},
                          {"--mask", 1},
                          {"--truth", 1},
                          {"--errors", 0},
                          {"--modulation", 1},
                          {"--sigma", 0},
                          {"--range", 0},
                          {"--clip", 0},
                          {"--uncertainty", 1},
                          {"--ripple", 1},
                          {"--lateral", 1},
                          {"--xyz", 0}});
    if (p.help)
        return help();
    if (!p.problem.empty()) {
        if (p.problem.rfind("unknown option", 0) == 0)
            return Usage(cmd, p.problem + " (not for --out-dir)");
        return Usage(cmd, p.problem);
    }
    if (p.positional.size() < 2)
        return Usage(cmd, "expected a coefficient file and phase maps");
    // An absent option gives an empty string, and the rest of the function takes empty as not
    // given.
    auto given = [&](const char* option) {
        const std::vector<std::string>* v = p.Option(option);
        return v ? v->at(0) : std::string();
    };
    auto flag = [&](const char* option) { return p.Option(option) != nullptr; };
    const std::string tablePath = p.positional[0];
    const std::string outDir = given("--out-dir");
    const std::string maskPath = given("--mask");
    const std::string ripplePath = given("--ripple");
    const std::string lateralPath = given("--lateral");
    MapSource truth, modulation;
    truth.path = given("--truth");
    modulation.path = given("--modulation");
    truth.folder = !truth.path.empty() && IsFolder(truth.path);
    modulation.folder = !modulation.path.empty() && IsFolder(modulation.path);
    UncertaintyRequest uncertain;
    uncertain.table = tablePath;
    uncertain.model = given("--uncertainty");
    uncertain.clip = flag("--clip");
    // Each map's own names are set below; a mark here says they are wanted.
    if (flag("--sigma"))
        uncertain.sigma = "-";
    if (flag("--range"))
        uncertain.range = "-";
    if (flag("--errors") && truth.path.empty())
        return Usage(cmd, "--errors needs --truth");
    if (flag("--xyz") != !lateralPath.empty())
        return Usage(cmd, "--xyz and --lateral FILE go together with --out-dir");
    if (!uncertain.model.empty() && !uncertain.Wanted())
        return Usage(cmd, "--uncertainty is for --sigma, --range or --clip");
    if (!modulation.path.empty() && !uncertain.Wanted())
        return Usage(cmd, "--modulation is for --sigma only with --out-dir");
    // A folder is not checked here, because its maps are looked up under the phase maps' names,
    // whose formats are checked when the list is made.
    for (const MapSource* source : {&truth, &modulation}) {
        if (!source->path.empty() && !source->folder && MapFormatOf(source->path) == MapFormat::Unknown)
            return Usage(cmd, source->path + ": unknown map format (use .npy, .tif or .tiff)");
    }
    if (!maskPath.empty() && MapFormatOf(maskPath) == MapFormat::Unknown)
        return Usage(cmd, maskPath + ": unknown map format (use .npy, .tif or .tiff)");
    // Catches a forgotten table: with a.npy b.npy the first map would otherwise be taken for the
    // coefficient file.
    if (MapFormatOf(tablePath) != MapFormat::Unknown)
        return Usage(cmd, tablePath + ": expected a coefficient file (.cof), not a map");
    WarnUnlessCofName(cmd, tablePath);

    std::string error;
    if (!IsFolder(outDir))
        return Failure(cmd, "--out-dir " + outDir + " is not a folder");
    std::vector<StreamInput> maps;
    for (auto input = p.positional.begin() + 1; input != p.positional.end(); ++input) {
        std::vector<std::string> files;
        if (IsFolder(*input)) {
            if (!FolderMaps(*input, &files, &error))
                return Failure(cmd, error);
        } else {
            if (MapFormatOf(*input) == MapFormat::Unknown)
                return Usage(cmd, *input + ": unknown map format (use .npy, .tif or .tiff)");
            files.push_back(*input);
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
    // The inputs are registered before the first output is tested, since an output can also hit a
    // map that comes later in the list. Two maps a/x.npy and b/x.npy both lead to DIR/x.npy, so
    // the second is refused, with nothing evaluated yet.
    files.Input(tablePath);
    for (const StreamInput& map : maps) {
        files.Input(map.path);
        if (truth.folder)
            files.Input(truth.For(map));
        if (modulation.folder)
            files.Input(modulation.For(map));
    }
    for (const std::string& input : {maskPath, truth.path, modulation.path, ripplePath, lateralPath})
        if (!input.empty())
            files.Input(input);
    if (uncertain.Wanted())
        files.Input(uncertain.ModelPath());
    std::vector<ApplyOutputs> outputs;
    int status = kOk;
    for (const StreamInput& map : maps) {
        ApplyOutputs o;
        o.table = tablePath;
        o.phase = map.page == kOneMap ? map.path : map.path + " page " + std::to_string(map.page);
        o.mask = maskPath;
        o.ripple = ripplePath;
        o.lateral = lateralPath;
        o.truth = truth.path.empty() ? std::string() : truth.For(map);
        o.heights = StreamOutputPath(outDir, map, "");
        if (flag("--errors"))
            o.errors = StreamOutputPath(outDir, map, "errors");
        if (!lateralPath.empty())
            o.xyz = StreamOutputPath(outDir, map, "xyz", ".npy");
        o.uncertain = uncertain;
        if (!uncertain.sigma.empty())
            o.uncertain.sigma = StreamOutputPath(outDir, map, "sigma");
        if (!uncertain.range.empty())
            o.uncertain.range = StreamOutputPath(outDir, map, "range");
        for (const std::string* out :
             {&o.heights, &o.errors, &o.xyz, &o.uncertain.sigma, &o.uncertain.range}) {
            if (!out->empty() && !files.Output(cmd, *out, &status))
                return status;
        }
        outputs.push_back(std::move(o));
    }

    LoadedTable loaded;
    // The uncertainty model reads the matrices from the table's values.
    if (!LoadTable(tablePath, &loaded, &error, uncertain.Wanted()))
        return Failure(cmd, error);
    const coefficientfile::Table& table = loaded.table;
    InputMap mask;
    if (!maskPath.empty() && !LoadMap("mask", maskPath, table, &mask, &error))
        return Failure(cmd, error);
    if ((!truth.path.empty() && !truth.folder &&
         !LoadMap("truth", truth.path, table, &truth.shared, &error)) ||
        (!modulation.path.empty() && !modulation.folder &&
         !LoadMap("modulation", modulation.path, table, &modulation.shared, &error))) {
        return Failure(cmd, error);
    }
    // The heights alone go straight from the evaluation to their file; side
    // outputs and the statistics need each map's values.
    const bool sideOutputs = !truth.path.empty() || uncertain.Wanted() || !lateralPath.empty();
    if (sideOutputs) {
        // Made once, before the threads share them (the evaluation reads the
        // mask as its values then: the same numbers).
        if (!maskPath.empty())
            mask.Values();
        truth.shared.Values();
        modulation.shared.Values();
    }

    // Reading, evaluating and writing overlap: one thread reads ahead, this
    // one evaluates on all cores, writers save behind.  Each save waits for
    // the device (its flush before the rename, 2-5 ms a map of 1280 x 1024):
    // several writers let those waits overlap (one writer held the stream to
    // about 210 maps a second here).  One writer where a map's lines are
    // printed, so that they come in the maps' order; no more than 64 MiB of
    // heights in the writers' hands.
    const std::size_t heightsBytes = table.MatrixElements() * sizeof(float);
    // Heights of 1280 x 1024 floats take 5 MiB, so 64 MiB holds 12 of them and the limit of 4
    // writers applies; at 24 MiB a map there are 2. The inner max avoids a division by zero, the
    // outer one keeps a writer for maps above 64 MiB.
    const std::size_t writers =
        sideOutputs ? 1
                    : std::max<std::size_t>(
                          1, std::min<std::size_t>(4, (std::size_t{64} << 20) /
                                                          std::max<std::size_t>(heightsBytes, 1)));
    // Two waiting frames on either side bound the memory: a fast reader blocks in Put until the
    // evaluation catches up, and the evaluation blocks until a writer is free.
    Handover<Frame> toEvaluate(2), toWrite(2);
    // The heights' memory goes round: written frames give theirs back, so
    // that its pages are faulted in once, not once a map.
    const std::size_t buffers = writers + 3;
    // The count covers the frames that can hold heights at once: one per writer, two in toWrite
    // and the one being evaluated, so 7 with 4 writers. spare has room for them all, so a writer
    // giving a buffer back does not wait.
    Handover<FloatMap> spare(buffers);
    std::thread reader([&] {
        // The .npy stack whose pages are read: mapped once for all of them.
        std::string stackPath;
        std::shared_ptr<MappedStack> stack;
        for (std::size_t i = 0; i < maps.size(); ++i) {
            Frame frame;
            frame.index = i;
            frame.input = maps[i];
            frame.phase.reset(new InputMap);
            // A failed mapping is not tried again for the stack's next pages, because stackPath is
            // set either way; they go through ReadInputMap instead. Frames still on their way hold
            // the former stack through their shared_ptr, so replacing it here leaves their views
            // valid.
            if (maps[i].page != kOneMap && maps[i].path != stackPath) {
                stackPath = maps[i].path;
                stack.reset(new MappedStack);
                if (!MapStack(stackPath, table, stack.get()))
                    stack.reset();
            }
            if (stack && maps[i].page != kOneMap && maps[i].page < stack->pages) {
                frame.stack = stack;
                frame.phase->rows = static_cast<std::size_t>(table.Height());
                frame.phase->cols = static_cast<std::size_t>(table.Width());
                frame.phase->view = stack->Page(maps[i].page);
            } else {
                ReadInputMap("phase", maps[i].path, maps[i], table, frame.phase.get(),
                             &frame.error);
            }
            if (frame.error.empty() && !ripplePath.empty()) {
                // The ripple is taken out of the map's values, while the view may still show a
                // mapped page. It is therefore set again, or the evaluation would read the phase
                // with the ripple still in it.
                if (TakeRippleOut(ripplePath, &frame.phase->Values(), &frame.error))
                    frame.phase->view = SampleView::Of(frame.phase->map);
            }
            if (frame.error.empty())
                ReadFrameMap("truth", truth, maps[i], table, &frame.truth, &frame.error);
            if (frame.error.empty())
                ReadFrameMap("modulation", modulation, maps[i], table, &frame.modulation,
                             &frame.error);
            // Noted before the move, after which frame.error can no longer be relied on. The
            // failed frame is still handed over, so that the maps before it are evaluated first,
            // and the reader then stops.
            const bool failed = !frame.error.empty();
            if (!toEvaluate.Put(std::move(frame)) || failed)
                break;
        }
        toEvaluate.Close();
    });
    std::mutex writeFailure;
    std::string writeError;
    auto write = [&] {
        Frame frame;
        while (toWrite.Take(&frame)) {
            std::string why;
            bool written;
            if (sideOutputs) {
                const StreamInput& in = frame.input;
                std::printf("%s\n", in.page == kOneMap
                                        ? in.path.c_str()
                                        : (in.path + " page " + std::to_string(in.page)).c_str());
                AppliedMap applied;
                applied.phase = frame.phase.get();
                applied.mask = maskPath.empty() ? nullptr : &mask;
                applied.truth = truth.path.empty()
                                    ? nullptr
                                    : truth.folder ? frame.truth.get() : &truth.shared;
                applied.modulation = modulation.path.empty()
                                         ? nullptr
                                         : modulation.folder ? frame.modulation.get()
                                                             : &modulation.shared;
                applied.heights = &frame.heights;
                // A status other than kOk ends the whole stream, and a map with no valid pixels to
                // compare is one such case. The message need not name the map, so the phase path
                // is put in front.
                written = WriteApplyOutputs(outputs[frame.index], loaded, applied, &why) == kOk;
                if (!written)
                    why = outputs[frame.index].phase + ": " + why;
            } else {
                written = SaveFloatMap(outputs[frame.index].heights, frame.heights.rows,
                                       frame.heights.cols, frame.heights.data(), &why);
            }
            if (!written) {
                {
                    // Several writers can fail at about the same time; the first to take the lock
                    // decides the message.
                    std::lock_guard<std::mutex> lock(writeFailure);
                    if (writeError.empty())
                        writeError = why;
                }
                // Closing the queues wakes the other threads wherever they wait: the evaluation in
                // Put on toWrite or Take on spare, the reader in Put on toEvaluate. Without this
                // the joins at the end could hang.
                toWrite.Close();
                toEvaluate.Close();
                spare.Close();
                return;
            }
            frame.phase.reset();
            spare.Put(std::move(frame.heights));
        }
    };
    std::vector<std::thread> writing;
    for (std::size_t w = 0; w < writers; ++w)
        writing.emplace_back(write);
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const int threads = ApplyThreads();
    std::string readError;
    std::size_t done = 0;
    Frame frame;
    while (toEvaluate.Take(&frame)) {
        if (!frame.error.empty()) {
            // The maps before this one have been handed to the writers by now, and are still
            // worked off before the command reports the failure.
            readError = frame.error;
            break;
        }
        FloatMap used;
        // The first maps allocate, up to the number of buffers; after that one is sure to come
        // back. With 4 writers and 7 buffers, at most 6 are queued or being saved when the eighth
        // map is due, so Take does not wait in vain. It returns false once spare is closed and
        // empty, and a new buffer is then made.
        if (done >= buffers && spare.Take(&used))
            frame.heights = std::move(used);
        else
            frame.heights.Allocate(frame.phase->rows, frame.phase->cols);
        EvaluateAll(table, loaded.coefficients, frame.phase->view,
                    maskPath.empty() ? nullptr : &mask.view, EvaluateRules(), frame.heights.data(),
                    threads);
        // Without side outputs the writer needs the heights alone, so the phase is freed before a
        // possible wait in Put. With them it stays until the map is written.
        if (!sideOutputs)
            frame.phase.reset();
        if (!toWrite.Put(std::move(frame)))
            break;
        ++done;
        if (terminal)
            std::fprintf(stderr, "\rcoftool apply: %zu of %zu maps", done, maps.size());
    }
    // The closes have to come before the joins. After an early break the reader may be waiting in
    // Put on toEvaluate, and the writers leave their loop only when toWrite is closed and drained.
    toEvaluate.Close();
    toWrite.Close();
    spare.Close();
    reader.join();
    for (std::thread& w : writing)
        w.join();
    if (terminal)
        std::fprintf(stderr, "\n");
    // The threads are joined, so writeError is read without its lock. If both kinds of error
    // occurred, the read error is the one reported.
    if (!readError.empty())
        return Failure(cmd, readError);
    if (!writeError.empty())
        return Failure(cmd, writeError);
    return kOk;
}

}  // namespace coftool
