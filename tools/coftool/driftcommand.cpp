// coftool drift: re-measured reference planes against a table, a verdict, a
// history line and a corrected table; and the history drawn as a trend.
#include <cmath>
#include <cstdio>

#include "cli.h"
#include "cloudinput.h"
#include "drift.h"
#include "heatmap.h"
#include "history.h"
#include "libraries.h"
#include "plot.h"
#include "uncertaintycommands.h"
#include "uncertaintymodel.h"

namespace coftool {

const char kDriftHelp[] =
    "usage: coftool drift PLANEDIR|MANIFEST FILE.cof --tolerance MM [--history FILE]\n"
    "                     [--update OUT.cof]\n"
    "       coftool drift --history FILE --plot FILE.png\n"
    "\n"
    "Compares one or more re-measured reference planes (plane files in PLANEDIR,\n"
    "or a recordings manifest) with a table: each sample's error is the table's\n"
    "height at its nearest pixel and phase minus the plane's height.  Prints the\n"
    "bias (mean error), the tilt (the rise of the errors' fitted plane from the\n"
    "image centre to its farthest corner) and the rms, in mm, and the verdict:\n"
    "pass when |bias| + tilt is at most the tolerance.  Exit status 0 on pass, 1\n"
    "beyond the tolerance (or an unusable input), 2 bad usage.\n"
    "\n"
    "  --tolerance MM    the largest systematic error allowed (mm, > 0)\n"
    "  --history FILE    append a line (date, figures, verdict, the table's\n"
    "                    checksum) to FILE, made owner-only when new; never\n"
    "                    written through a link\n"
    "  --update OUT.cof  also write the table corrected for what moved: a smooth\n"
    "                    per-pixel offset of the phase (a projector that shifted)\n"
    "                    or of the height, whichever explains the planes better;\n"
    "                    the table's uncertainty model (FILE.unc), when there is\n"
    "                    one, is carried over to OUT.unc\n"
    "  --plot FILE.png   with --history only: bias, tilt, rms and tolerance of\n"
    "                    every check in the history, in their order\n";

// Needs at least one entry, because the axis label reads the first and the last; PlotHistory
// refuses an empty history beforehand. The entries are drawn in the order given, without sorting
// by date.
LineChart DriftTrendChart(const std::vector<uncertainty::HistoryEntry>& entries) {
    LineChart chart;
    chart.title = "Drift between calibrations";
    // The first ten characters of the date are kept, which for a date such as 2001-02-03T04:05
    // leaves the day.
    chart.xLabel = "drift check (" + entries.front().date.substr(0, 10) + " to " +
                   entries.back().date.substr(0, 10) + ")";
    chart.yLabel = "mm";
    chart.integerX = true;
    // The order must match that of values in the inner loop, since the index s picks both the
    // label and the figure.
    const char* names[] = {"bias", "tilt", "rms", "tolerance"};
    for (int s = 0; s < 4; ++s) {
        Series series;
        series.label = names[s];
        series.color = SeriesColor(s, 4);
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const uncertainty::HistoryEntry& e = entries[k];
            // Checks are numbered from 1, so the first entry lies at x = 1.
            series.x.push_back(static_cast<double>(k + 1));
            const double values[] = {e.bias, e.tilt, e.rms, e.tolerance};
            series.y.push_back(values[s]);
        }
        chart.series.push_back(series);
    }
    return chart;
}

namespace {

int PlotHistory(const char* cmd, const std::string& historyPath, const std::string& plot) {
    // The comparison is exact, so a name that ends in .PNG is refused.
    if (plot.size() < 4 || plot.substr(plot.size() - 4) != ".png")
        return Usage(cmd, "--plot writes a .png file");
    CommandFiles files;
    // The history is registered as an input, so that a --plot path leading to the same file is
    // refused before anything is drawn over it.
    files.Input(historyPath);
    int status = kOk;
    if (!files.Output(cmd, plot, &status))
        return status;
    std::vector<uncertainty::HistoryEntry> entries;
    std::string error;
    if (!uncertainty::ReadHistory(historyPath, &entries, &error))
        return Failure(cmd, error);
    // An empty history is no read error, but DriftTrendChart cannot label its axis without a first
    // and a last entry.
    if (entries.empty())
        return Failure(cmd, historyPath + " holds no drift check yet");
    if (!WritePng(plot, DrawLineChart(DriftTrendChart(entries)), &error))
        return Failure(cmd, error);
    std::printf("%zu drift checks drawn to %s\n", entries.size(), plot.c_str());
    return kOk;
}

void PrintFigures(const char* what, const uncertainty::DriftFigures& f) {
    std::printf("%-8s bias %s mm, tilt %s mm, rms %s mm over %zu samples: %s\n", what,
                Number(f.bias).c_str(), Number(f.tilt).c_str(), Number(f.rms).c_str(), f.samples,
                f.pass ? "pass" : "FAIL");
}

}  // namespace

// Has two modes. With --plot it only draws the history; otherwise it measures the planes against
// the table, prints the verdict, then appends to the history and writes the corrected table where
// asked. The paths of an update are tested before the table is read, so a clash costs no
// measurement.
int DriftCommand(int argc, char** argv) {
    const char* cmd = "drift";
    Parsed p = ParseArgs(argc, argv,
                         {{"--tolerance", 1}, {"--history", 1}, {"--update", 1}, {"--plot", 1}});
    if (p.help)
        return Help(kDriftHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    const std::vector<std::string>* history = p.Option("--history");
    const std::vector<std::string>* plot = p.Option("--plot");
    const std::vector<std::string>* update = p.Option("--update");
    const std::vector<std::string>* toleranceText = p.Option("--tolerance");
    // This mode comes first because it takes no table and no tolerance, which the checks below
    // demand.
    if (plot) {
        if (!history)
            return Usage(cmd, "--plot draws a --history FILE");
        // Options that belong to a measurement are refused rather than ignored, so nobody takes
        // the drawing for a new check.
        if (!p.positional.empty() || update || toleranceText)
            return Usage(cmd, "--plot takes only --history FILE");
        return PlotHistory(cmd, history->at(0), plot->at(0));
    }
    if (p.positional.size() != 2)
        return Usage(cmd, "expected the re-measured planes (a folder or a manifest) and a table");
    double tolerance = 0.0;
    if (!toleranceText)
        return Usage(cmd, "--tolerance MM is required");
    // Zero is refused along with negative numbers; ParseDouble has already turned away nan and
    // inf.
    if (!ParseDouble(toleranceText->at(0).c_str(), &tolerance) || !(tolerance > 0))
        return Usage(cmd, "--tolerance takes a positive number of mm");
    const std::string& tablePath = p.positional[1];
    // Starts with the planes' path and the table; the history and the table's model join them
    // below when there is an update.
    std::vector<std::string> inputs = p.positional;
    const std::string modelPath = uncertainty::ModelPathOf(tablePath);
    std::string outModel;
    if (update) {
        const std::string& out = update->at(0);
        outModel = uncertainty::ModelPathOf(out);
        if (history)
            inputs.push_back(history->at(0));
        // The model may not exist; CommandFiles::Input leaves out a path it cannot find.
        inputs.push_back(modelPath);
        CommandFiles files;
        for (const std::string& in : inputs)
            files.Input(in);
        int status = kOk;
        // An update makes two outputs, the table and its model, and both must stay off the inputs
        // and off each other. Naming the measured table itself as OUT.cof is refused here.
        if (!files.Output(cmd, out, &status) || !files.Output(cmd, outModel, &status))
            return status;
    }
    tablebuilder::coefficientfile::Table table;
    std::string error;
    if (!tablebuilder::coefficientfile::Read(tablePath, &table, &error))
        return Failure(cmd, error);
    // A table without matrices can be read without error but gives no height to compare.
    if (table.MatrixCount() == 0)
        return Failure(cmd, tablePath + " holds no coefficients");
    std::vector<std::vector<tablebuilder::planefile::PlaneSample>> planes;
    if (!ReadPlaneSamples(p.positional[0], &planes, &error))
        return Failure(cmd, error);
    uncertainty::DriftFigures figures;
    if (!uncertainty::MeasureDrift(planes, table, tolerance, &figures, &error))
        return Failure(cmd, error);
    PrintFigures("table", figures);
    // The sum uses the bias without its sign: a bias of -0.02 and a tilt of 0.03 give 0.05, which
    // passes a tolerance of 0.06. The rms is printed but is no part of this sum.
    std::printf("verdict  %s: |bias| + tilt = %s mm, tolerance %s mm\n",
                figures.pass ? "pass" : "FAIL",
                Number(std::fabs(figures.bias) + figures.tilt).c_str(), Number(tolerance).c_str());
    // The line holds the figures of the table as measured, for a FAIL as well as a pass. It is
    // appended before the update, so it stays in the history when the update then fails.
    if (history && !uncertainty::AppendHistory(history->at(0),
                                               uncertainty::DriftEntry(figures, table), &error)) {
        return Failure(cmd, error);
    }
    // The update does not depend on the verdict: a table that passed is corrected too when
    // --update is given.
    if (update) {
        uncertainty::Correction correction;
        uncertainty::DriftFigures after;
        bool carried = false;
        if (!uncertainty::UpdateTable(planes, table, tablePath, update->at(0), tolerance,
                                      &correction, &after, &carried, &error)) {
            return Failure(cmd, error);
        }
        // The kind chosen is named first, with its rms before and after. The one not chosen
        // follows with the rms it would have left, so the reader can see how clear the choice was.
        std::printf("update   a %s offset (rms %s mm before, %s after; the %s offset would "
                    "leave %s) to %s\n",
                    uncertainty::CorrectionName(correction.kind),
                    Number(correction.rmsBefore).c_str(), Number(correction.rmsAfter).c_str(),
                    correction.kind == uncertainty::CorrectionKind::Phase ? "height" : "phase",
                    Number(correction.rmsOther).c_str(), update->at(0).c_str());
        PrintFigures("updated", after);
        if (carried)
            std::printf("model    %s carried over to %s\n", modelPath.c_str(), outModel.c_str());
    }
    // The status follows the table that was measured, not the corrected one: a FAIL followed by an
    // updated table that passes still returns 1.
    return figures.pass ? kOk : kBadInput;
}

}  // namespace coftool
