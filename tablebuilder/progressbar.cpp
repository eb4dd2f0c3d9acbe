#include "progressbar.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "numeric/unitarrays.h"

#include "lowio.h"

namespace {

constexpr int kBarWidth = 30;
constexpr double kRedrawSeconds = 0.5;

// Guards the drawing of the bar and what is shown, which the numeric toolkit's
// fatal exit may erase from another thread.
std::mutex drawing;

}  // namespace

// The numeric toolkit's fatal handler while a bar is enabled: it returns, and
// the toolkit's exit with its three lines follows.
void ProgressBar::EraseBeforeFatalExit(const char*) {
    EraseShown();
}

ProgressBar* ProgressBar::shownBar = nullptr;

void ProgressBar::EraseShown() {
    std::lock_guard<std::mutex> lock(drawing);
    if (shownBar != nullptr) {
        shownBar->Erase();
    }
}

ProgressBar::ProgressBar(const char* stepName)
    : unit(stepName),
      enabled(lowio::IsTerminal(stderr)),
      shown(false),
      lastPercent(-1),
      shownLength(0),
      start(Clock::now()),
      lastDraw(start) {
    // A fatal exit of the numeric toolkit writes its lines on the same stream:
    // the bar goes first, so that they stand on lines of their own.
    if (enabled)
        SetNumericFatalHandler(EraseBeforeFatalExit);
}

ProgressBar::~ProgressBar() {
    Finish();
    if (enabled)
        SetNumericFatalHandler(nullptr);
}

void ProgressBar::Update(long done, long total) {
    if (!enabled)
        return;
    const Clock::time_point now = Clock::now();
    if (total <= 0 || done >= total) {
        Finish();
        return;
    }
    const int percent =
        static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total));
    const double sinceDraw = std::chrono::duration<double>(now - lastDraw).count();
    if (shown && percent == lastPercent && sinceDraw < kRedrawSeconds)
        return;
    lastPercent = percent;
    lastDraw = now;
    Draw(Format(done, total, std::chrono::duration<double>(now - start).count(), unit));
}

void ProgressBar::Finish() {
    std::lock_guard<std::mutex> lock(drawing);
    Erase();
}

void ProgressBar::Erase() {
    if (!shown)
        return;
    // Blanks over the bar, then back to the start of the line.
    const std::string blank = "\r" + std::string(shownLength, ' ') + "\r";
    std::fwrite(blank.data(), 1, blank.size(), stderr);
    std::fflush(stderr);
    shown = false;
    shownLength = 0;
    shownBar = nullptr;
}

void ProgressBar::Draw(const std::string& text) {
    std::lock_guard<std::mutex> lock(drawing);
    std::string line = "\r" + text;
    // Blanks over what is left of a longer previous text.
    if (text.size() < shownLength)
        line += std::string(shownLength - text.size(), ' ');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    shown = true;
    shownBar = this;
    if (text.size() > shownLength)
        shownLength = text.size();
}

std::string ProgressBar::Format(long done, long total, double elapsedSeconds, const char* stepName) {
    const double share = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    const int filled = static_cast<int>(share * kBarWidth);
    std::string bar(static_cast<std::size_t>(kBarWidth), '-');
    for (int i = 0; i < filled && i < kBarWidth; ++i)
        bar[static_cast<std::size_t>(i)] = '#';
    const double left =
        done > 0 ? elapsedSeconds * static_cast<double>(total - done) / static_cast<double>(done)
                 : -1.0;
    char text[160];
    std::snprintf(text, sizeof text, "[%s] %3d%%  %ld/%ld %s  %s left", bar.c_str(),
                  static_cast<int>(share * 100.0), done, total, stepName,
                  FormatDuration(left).c_str());
    return text;
}

std::string ProgressBar::FormatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0)
        return "--:--";
    constexpr double kLongest = 99.0 * 3600.0 + 59.0 * 60.0 + 59.0;
    if (seconds > kLongest)
        seconds = kLongest;
    // Whole seconds, rounded up: a run is not done while a fraction is left.
    const long whole = static_cast<long>(std::ceil(seconds));
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}
