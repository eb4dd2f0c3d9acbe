#include "heightcalibration.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "coefficientfile.h"
#include "common.h"
#include "eventlog.h"
#include "pixelloop.h"

namespace tablebuilder {

namespace {

const char kSource[] = "CHeightCalibration";
const char kSaveSource[] = "CHeightCalibration::SaveCoefficients";

// Formats one log message and hands it to the event log.
CALIB_PRINTF_FORMAT(3, 4)
void Log(int level, const char* source, const char* format, ...) {
    std::string message;
    va_list args;
    va_start(args, format);
    // A message that cannot be formatted is dropped, so logging never passes on a half-built text.
    const bool formatted = common::FormatV(&message, format, args);
    va_end(args);
    if (formatted) {
        LogMessage(level, source, message.c_str());
    }
}

}  // namespace

CHeightCalibration::CHeightCalibration() : order(0), width(0), height(0) {}

// Defined here and not in the header, where Image and Draft are only declared: the unique_ptr
// members need the complete types to delete them.
CHeightCalibration::~CHeightCalibration() {
    ClearMatrices();
    ClearSurfaces();
}

void CHeightCalibration::AddSurfacePair(SurfacePair pair) {
    surfacePairs.push_back(std::move(pair));
}

void CHeightCalibration::ClearSurfaces() {
    surfacePairs.clear();
}

void CHeightCalibration::ClearMatrices() {
    draft.reset();
    coefficientMatrices.clear();
    matrixBlock.reset();
}

void CHeightCalibration::CalculateCoefficientMatrices(int newWidth, int newHeight,
                                                      double* avgChiSquare, double* minChiSquare,
                                                      double* maxChiSquare, PixelLoopForm loop) {
    const int n = static_cast<int>(surfacePairs.size());
    if (n == 0) {
        LogMessage(Error, kSource, "CalculateCoefficientMatrices: No surfaces loaded");
        return;
    }
    // Each pixel's fit needs at least one coefficient and at least as many
    // planes as coefficients; a table must have a size whose pixel count is an
    // int.  Otherwise nothing changes.
    if (order < 1) {
        Log(Error, kSource, "CalculateCoefficientMatrices: Order %d is below 1", order);
        return;
    }
    if (n < order) {
        Log(Error, kSource,
            "CalculateCoefficientMatrices: %d surfaces loaded, at least %d needed for order %d", n,
            order, order);
        return;
    }
    if (newWidth < 0 || newHeight < 0 || (newHeight > 0 && newWidth > INT_MAX / newHeight)) {
        Log(Error, kSource, "CalculateCoefficientMatrices: Invalid table size %dx%d", newWidth,
            newHeight);
        return;
    }

    ClearMatrices();
    const std::size_t pixels =
        static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight);
    // The matrices one after another in one block, as the file holds them.
    // Not cleared: the loop writes every element.
    const std::size_t elements = static_cast<std::size_t>(order) * pixels;
    matrixBlock.reset(elements / static_cast<std::size_t>(order) == pixels
                          ? new (std::nothrow) float[elements]
                          : nullptr);
    if (matrixBlock == nullptr) {
        Log(Error, kSource,
            "CalculateCoefficientMatrices: Not enough memory for %d matrices of %dx%d", order,
            newWidth, newHeight);
        return;
    }
    for (int k = 0; k < order; ++k) {
        coefficientMatrices.push_back(matrixBlock.get() + static_cast<std::size_t>(k) * pixels);
    }
    width = newWidth;
    height = newHeight;

    // Every pixel's fit, and the statistics of their chi-squares in row-major
    // order.
    PixelLoopOptions options;
    options.threads = threadCount;
    options.pool = threadPool;
    if (!ignoredThreadSetting.empty()) {
        Log(Warning, kSource, "CalculateCoefficientMatrices: %s; using %d threads",
            ignoredThreadSetting.c_str(), threadCount);
    }
    if (chiSquareMap != nullptr && chiSquareCapacity >= pixels) {
        options.chiSquareMap = chiSquareMap;
    } else if (chiSquareMap != nullptr) {
        Log(Warning, kSource,
            "CalculateCoefficientMatrices: The chi-square map of %s values is too small for "
            "%dx%d pixels and is not filled",
            std::to_string(chiSquareCapacity).c_str(), width, height);
    }
    options.progress = progressCallback;
    StartDraft(&options);
    PixelLoopStatistics statistics;
    try {
        statistics = loop(surfacePairs, order, width, height, coefficientMatrices.data(), options);
    } catch (...) {
        draft.reset();
        throw;
    }
    if (draft) {
        draft->RowsDone(height);
    }
    const float sum = statistics.sum;
    const float smallest = statistics.smallest;
    const float largest = statistics.largest;

    if (statistics.unfitted > 0) {
        Log(Warning, kSource,
            "CalculateCoefficientMatrices: %d pixels have surface values that are not finite or "
            "overflow; their coefficients are not-a-number",
            statistics.unfitted);
    }
    const double average =
        static_cast<double>(sum) / (static_cast<double>(width) * static_cast<double>(height));
    Log(Info, kSource,
        "Coefficient matrices fit to polynomial of order %d with avg chisq=%4.3f "
        "(min:%4.3f,max:%4.3f)",
        order, average, static_cast<double>(smallest), static_cast<double>(largest));
    *avgChiSquare = average;
    *minChiSquare = static_cast<double>(smallest);
    *maxChiSquare = static_cast<double>(largest);
}

// Rows of the matrices written to the draft together: about this many bytes of
// each matrix (fewer writes cost the caller's thread less), but at most a
// quarter of the rows (the last ones are written after the loop).
constexpr int kDraftBytes = 1024 * 1024;
constexpr int kDraftParts = 4;

void CHeightCalibration::StartDraft(PixelLoopOptions* options) {
    if (coefficientFile.empty() || height <= 1) {
        return;
    }
    coefficientfile::Header header;
    header.matrixCount = order;
    header.width = width;
    header.height = height;
    auto made = std::make_unique<coefficientfile::Draft>();
    if (!made->Begin(coefficientFile.c_str(), header, coefficientMatrices)) {
        return;
    }
    draft = std::move(made);
    // Final rows go to the draft a few at a time as the caller's thread hears
    // of them (it only waits for the rows otherwise), so that the device has
    // them while later rows are fitted.
    const int rows = std::max(1, std::min(kDraftBytes / static_cast<int>(sizeof(float)) /
                                              std::max(width, 1),
                                          height / kDraftParts));
    auto written = std::make_shared<int>(0);
    coefficientfile::Draft* const file = draft.get();
    PixelLoopProgress report = std::move(options->progress);
    options->progress = [file, rows, written, report](int rowsDone, int total) {
        if (rowsDone - *written >= rows) {
            file->RowsDone(rowsDone);
            *written = rowsDone;
        }
        if (report) {
            report(rowsDone, total);
        }
    };
}

void CHeightCalibration::SetCoefficientFile(const char* path) {
    // Null becomes the empty path, which turns the draft off.
    coefficientFile = path != nullptr ? path : "";
}

void CHeightCalibration::SetChiSquareOutput(double* map, std::size_t capacity) {
    // The map stays the caller's and must remain valid for every calculation that follows.
    chiSquareMap = map;
    chiSquareCapacity = map != nullptr ? capacity : 0;
}

void CHeightCalibration::SetProgressCallback(std::function<void(int, int)> callback) {
    progressCallback = std::move(callback);
}

void CHeightCalibration::SetThreadCount(int threads, const char* ignoredSetting) {
    threadCount = threads;
    ignoredThreadSetting = ignoredSetting != nullptr ? ignoredSetting : "";
}

void CHeightCalibration::SetThreadPool(ThreadPool* pool) {
    threadPool = pool;
}

void CHeightCalibration::SaveCoefficients(const char* path) {
    coefficientfile::Header header;
    header.matrixCount = static_cast<std::int32_t>(coefficientMatrices.size());
    header.width = width;
    header.height = height;
    std::string error;
    const bool written =
        coefficientfile::Write(path, header, coefficientMatrices, &error, draft.get());
    draft.reset();
    if (!written) {
        Log(Error, kSaveSource, "Error while writing to cof_file %s", path);
    }
}

}  // namespace tablebuilder
