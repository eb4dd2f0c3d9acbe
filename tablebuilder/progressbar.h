// A one-line progress bar for long runs (Mirelund's pixel loop, coftool's
// sweeps), drawn on the standard error stream
// only when that stream is a terminal: redirected or captured output never
// sees it.  The line is redrawn in place and erased when the run is done, so
// that the text printed after it starts on a clean line.
#ifndef CALIB_TABLEBUILDER_PROGRESSBAR_H
#define CALIB_TABLEBUILDER_PROGRESSBAR_H

#include <chrono>
#include <cstddef>
#include <string>

class ProgressBar {
  public:
    // A bar on the standard error stream, enabled when it is a terminal.  The
    // time left is estimated from the time since construction.  unit names
    // the steps ("rows" of the pixel loop).
    explicit ProgressBar(const char* unit = "rows");
    // Erases a bar that is still shown.
    ~ProgressBar();
    // While a bar is enabled, a fatal exit of the numeric toolkit erases it
    // before it writes its lines.
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    bool Enabled() const { return enabled; }

    // done of total steps are finished.  Redraws when the percentage changed
    // or half a second has passed since the last drawing; at done == total the
    // bar is erased.
    void Update(long done, long total);

    // Erases the bar if it is shown.
    void Finish();

    // The bar's text (without the leading carriage return) for done of total
    // steps after elapsedSeconds: share done as a bar and a percentage, the
    // steps and the estimated time left.
    static std::string Format(long done, long total, double elapsedSeconds,
                              const char* unit = "rows");

    // A duration as "m:ss" or "h:mm:ss"; "--:--" when it is not known yet
    // (negative or not finite).
    static std::string FormatDuration(double seconds);

  private:
    using Clock = std::chrono::steady_clock;

    void Draw(const std::string& text);
    // Blanks over the bar if it is shown; with the drawing lock held.
    void Erase();
    // Erases whichever bar is shown.
    static void EraseShown();
    static void EraseBeforeFatalExit(const char* message);

    static ProgressBar* shownBar;  // the bar on the terminal, or null

    const char* unit;
    bool enabled;
    bool shown;
    int lastPercent;
    std::size_t shownLength;
    Clock::time_point start;
    Clock::time_point lastDraw;
};

#endif
