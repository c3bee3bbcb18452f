// A picture of one run as SVG: time per chunk of the tool and of the bare loop over the whole
// run, on a common scale, so that a slower stretch or a run that slows as it goes shows at once.

#include "bench_util.h"

#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vk35r::bench {
namespace {

// Draws two series of times as lines in a hand-written SVG text and saves it to a file. Both lines
// share one vertical scale, taken from the highest value of either, and one horizontal scale,
// taken from the longer series, so equal positions mean equal times and equal chunks. The margins
// leave a plot area of 810 by 330 units, its corner at (70, 40), within which the grid and the
// lines are placed.
constexpr double kWidth = 900;
constexpr double kHeight = 420;
constexpr double kLeft = 70;
constexpr double kRight = 20;
constexpr double kTop = 40;
constexpr double kBottom = 50;

// A round upper end for the time axis, above every value shown.
double axis_top(double highest) {
    // The largest power of ten not above the value: 37 gives 10, and the loop then picks 50.
    // Raising the input to at least 1 keeps the logarithm defined and the result at 1 or more, so
    // dividing by it is always possible, even for an empty series.
    const double step = std::pow(10.0, std::floor(std::log10(std::max(highest, 1.0))));
    for (const double factor : {1.0, 2.0, 5.0, 10.0})
        if (factor * step >= highest)
            return factor * step;
    // Reached only if rounding in the logarithm or the power leaves the step a little low.
    return 10 * step;
}

QString polyline(const std::vector<double>& values, double top, std::size_t count,
                 const char* colour) {
    QString points;
    const double plot_width = kWidth - kLeft - kRight;
    const double plot_height = kHeight - kTop - kBottom;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Spacing follows the common count, so a shorter series stops early instead of being
        // stretched. A single point would divide by zero without the lower bound of 1.
        const double x = kLeft + plot_width * static_cast<double>(i) /
                                     static_cast<double>(std::max<std::size_t>(1, count - 1));
        // SVG's y grows downwards, hence the inversion: 0 lands at 370 and the top value at 40.
        const double y = kTop + plot_height * (1.0 - std::min(values[i], top) / top);
        points += QStringLiteral("%1,%2 ").arg(x, 0, 'f', 1).arg(y, 0, 'f', 1);
    }
    return QStringLiteral("<polyline fill=\"none\" stroke=\"%1\" stroke-width=\"1.5\" "
                          "points=\"%2\"/>\n")
        .arg(QLatin1String(colour), points.trimmed());
}

} // namespace

// Each value stands for `bucket` chunks. An existing file at `path` is overwritten, and a failure
// to open or write it throws.
void write_run_plot(const QString& path, const QString& title, const std::vector<double>& tool,
                    const std::vector<double>& bare, int bucket) {
    const std::size_t count = std::max(tool.size(), bare.size());
    double highest = 0;
    for (const double value : tool)
        highest = std::max(highest, value);
    for (const double value : bare)
        highest = std::max(highest, value);
    const double top = axis_top(highest);
    const double plot_height = kHeight - kTop - kBottom;

    QString svg;
    QTextStream out(&svg);
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
        << kHeight << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << kLeft << "\" y=\"22\" font-size=\"14\">" << title.toHtmlEscaped()
        << "</text>\n";
    // Five grid lines from the bottom up; a top of 50 labels them 0, 12.5, 25, 37.5 and 50.
    for (int tick = 0; tick <= 4; ++tick) {
        const double y = kTop + plot_height * (1.0 - tick / 4.0);
        out << "<line x1=\"" << kLeft << "\" x2=\"" << kWidth - kRight << "\" y1=\"" << y
            << "\" y2=\"" << y << "\" stroke=\"#ddd\"/>\n"
            << "<text x=\"" << kLeft - 8 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">"
            << top * tick / 4.0 << "</text>\n";
    }
    // Counts whole buckets: 1000 points of 17 chunks are labelled 17000.
    const qsizetype chunks = static_cast<qsizetype>(count) * bucket;
    // Later SVG elements cover earlier ones, so the tool's line is drawn over the bare loop's.
    out << "<text x=\"" << kLeft << "\" y=\"" << kHeight - 15 << "\">chunk 1</text>\n"
        << "<text x=\"" << kWidth - kRight << "\" y=\"" << kHeight - 15
        << "\" text-anchor=\"end\">chunk " << chunks << "</text>\n"
        << "<text x=\"" << (kWidth + kLeft) / 2 << "\" y=\"" << kHeight - 15
        << "\" text-anchor=\"middle\">microseconds per chunk (median of each " << bucket
        << " chunks)</text>\n"
        << polyline(bare, top, count, "#2a7ab0") << polyline(tool, top, count, "#c0392b")
        << "<text x=\"" << kWidth - kRight - 150 << "\" y=\"" << kTop + 16
        << "\" fill=\"#c0392b\">tool</text>\n"
        << "<text x=\"" << kWidth - kRight - 90 << "\" y=\"" << kTop + 16
        << "\" fill=\"#2a7ab0\">bare loop</text>\n"
        << "</svg>\n";
    out.flush();

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(svg.toUtf8()) < 0)
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace vk35r::bench
