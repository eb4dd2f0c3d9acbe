/*
 * Turns a held-out result into a chart with one column per plane, in the result's order, scaling
 * errors and means from millimetres to micrometres.
 */
#include "qualitycharts.h"

#include <string>
#include <utility>

namespace validation {

namespace {
constexpr double kMicrometres = 1000.0;
}

mapfiles::ErrorChart HeldOutChart(const validation::Result& result, int order, int intp) {
    mapfiles::ErrorChart chart;
    chart.title = "Held-out errors, order " + std::to_string(order) + ", intp_order " +
                  std::to_string(intp);
    chart.xLabel = "plane (each left out of the fit in turn)";
    chart.yLabel = "held-out error [\u00b5m]";
    chart.highlightedName = "interior plane";
    chart.plainName = "end plane (extrapolated)";
    for (const validation::PlaneResult& pr : result.planes) {
        mapfiles::ErrorColumn c;
        c.label = std::to_string(pr.plane);
        // Planes of any role but Interior fall under the plain name, the end planes.
        c.highlighted = pr.role == validation::Role::Interior;
        // With no errors kept, the column has no points but still gets its mean.
        for (double e : pr.errors)
            c.values.push_back(e * kMicrometres);
        c.mean = pr.stats.mean * kMicrometres;
        chart.columns.push_back(std::move(c));
    }
    return chart;
}

}  // namespace validation
