// Where the time of one chunk goes on the UI thread and between the threads: each step of
// drawing a progress line in the shown tool, the progress bar's move, the round trip to the
// window system, and the hand-off of a call from the worker.

#include "bench_util.h"
#include "instant_device.h"
#include "shown_tool.h"

#include "shell/log_view.h"
#include "shell/ui_thread.h"
#include "shell/usb_updater_tool.h"

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QJsonObject>
#include <QPainter>
#include <QProgressBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTime>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk35r::bench {
namespace {

constexpr int kWarmUp = 200;

// Median time of `step` in microseconds over `runs` calls, after a few unmeasured ones.
double median_us(int runs, const std::function<void(int)>& step) {
    for (int i = 0; i < kWarmUp; ++i)
        step(i);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const std::int64_t start = now_ns();
        step(kWarmUp + i);
        times.push_back(static_cast<double>(now_ns() - start) / 1000.0);
    }
    return median(times);
}

QString progress_text(int i) {
    return QStringLiteral("Write Progress: %1/16777240 (%2%)")
        .arg(1024 * i)
        .arg(100.0 * 1024 * i / 16777240.0, 0, 'f', 1);
}

QString stamped(const QString& message) {
    return QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
           QLatin1String("] ") + message + QLatin1Char('\n');
}

// Notes when the window's pending redraw starts and when the log's text area is painted.
class PaintMoments : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest && update_ns == 0)
            update_ns = now_ns();
        if (event->type() == QEvent::Paint && paint_ns == 0)
            paint_ns = now_ns();
        return false;
    }
    std::int64_t update_ns = 0;
    std::int64_t paint_ns = 0;
};

// One line appended as the tool appends it, cut at the moments the window starts its redraw
// and the text area starts painting.
QJsonObject line_steps(USBUpdaterTool& tool, int runs) {
    PaintMoments moments;
    tool.log_text->window()->installEventFilter(&moments);
    tool.log_text->viewport()->installEventFilter(&moments);
    std::vector<double> before_redraw, before_paint, paint_and_flush, whole;
    for (int i = 0; i < kWarmUp + runs; ++i) {
        moments.update_ns = moments.paint_ns = 0;
        const std::int64_t start = now_ns();
        tool.log_message(progress_text(i));
        const std::int64_t end = now_ns();
        if (i < kWarmUp || moments.update_ns == 0 || moments.paint_ns == 0)
            continue;
        before_redraw.push_back(static_cast<double>(moments.update_ns - start) / 1000.0);
        before_paint.push_back(static_cast<double>(moments.paint_ns - moments.update_ns) / 1000.0);
        paint_and_flush.push_back(static_cast<double>(end - moments.paint_ns) / 1000.0);
        whole.push_back(static_cast<double>(end - start) / 1000.0);
    }
    tool.log_text->window()->removeEventFilter(&moments);
    tool.log_text->viewport()->removeEventFilter(&moments);

    // The same lines in a log of the same width that is not shown: no redraw at all.
    LogView unshown;
    unshown.resize(tool.log_text->size());
    QJsonObject result;
    result[QStringLiteral("lines measured")] = static_cast<int>(whole.size());
    result[QStringLiteral("1 time stamp and text")] =
        median_us(runs, [](int i) { stamped(progress_text(i)); });
    result[QStringLiteral("2 insert and lay out, log not shown")] =
        median_us(runs, [&](int i) { unshown.append_line(stamped(progress_text(i))); });
    result[QStringLiteral("3 line up to the redraw (1, 2, scroll)")] = median(before_redraw);
    result[QStringLiteral("4 redraw until the text is painted")] = median(before_paint);
    result[QStringLiteral("5 paint the text, the rest, flush")] = median(paint_and_flush);
    result[QStringLiteral("whole line")] = median(whole);
    return result;
}

// Painting the newest line's rows into an image, with no window system involved.
double paint_only_us(USBUpdaterTool& tool, int runs) {
    LogView& log = *tool.log_text;
    QTextCursor line(log.document()->lastBlock().previous());
    const int top = log.cursorRect(line).top();
    line.movePosition(QTextCursor::EndOfBlock);
    const QRect rows(0, top, log.viewport()->width(), log.cursorRect(line).bottom() + 1 - top);
    QImage image(log.viewport()->size(), QImage::Format_RGB32);
    return median_us(runs,
                     [&](int) { log.viewport()->render(&image, rows.topLeft(), QRegion(rows)); });
}

// A chunk's progress line as a run shows it: with the bar still, and with the bar moving by ten
// pixels, which it redraws at once, as at nearly every chunk of a 64 KiB image.
std::pair<double, double> progress_line_us(USBUpdaterTool& tool, int runs) {
    constexpr int kSteps = 50; // ten pixels a step along a bar 500 pixels long
    constexpr int kStep = 1000;
    QProgressBar& bar = *tool.progress;
    bar.setRange(0, kSteps * kStep);
    bar.setValue(kStep);
    const double still =
        median_us(runs, [&](int i) { tool.show_progress(progress_text(i), kStep + i % 2); });
    const double moving = median_us(
        runs, [&](int i) { tool.show_progress(progress_text(i), (1 + i % (kSteps - 1)) * kStep); });
    return {still, moving};
}

// A round trip to the window system: what the toolkit waits for before it paints where it
// flushed last.
double round_trip_us(int runs) {
    return median_us(runs, [](int) { QGuiApplication::sync(); });
}

// What the hand-off adds to a chunk: the worker posts calls that each keep the UI thread busy
// for a fixed time, as a line does, and waits for each before it posts the next; the time per
// call beyond that busy time is the cost of the two threads waking each other.
double hand_off_us(int runs) {
    constexpr std::int64_t kBusyNs = 100'000;
    UiThread ui;
    QEventLoop loop;
    std::vector<double> times;
    std::thread worker([&] {
        for (int i = 0; i < kWarmUp + runs; ++i) {
            const std::int64_t start = now_ns();
            ui.post([] {
                const std::int64_t until = now_ns() + kBusyNs;
                while (now_ns() < until) {
                }
            });
            if (i >= kWarmUp)
                times.push_back(static_cast<double>(now_ns() - start - kBusyNs) / 1000.0);
        }
        ui.settle();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    return median(times);
}

} // namespace

// steps RUNS: the medians of each step over RUNS lines.
int steps_mode(int argc, char** argv) {
    if (argc != 3)
        throw std::runtime_error("usage: steps RUNS");
    const int runs = std::stoi(argv[2]);
    QApplication app(argc, argv);
    const QByteArray image = make_image(1024);
    InstantUsbLayer usb;
    usb.device = std::make_shared<InstantDevice>(image);
    ShownTool shown(usb);
    QJsonObject result = line_steps(*shown.tool, runs);
    result[QStringLiteral("paint the line alone, no window system")] =
        paint_only_us(*shown.tool, runs);
    result[QStringLiteral("round trip to the window system")] = round_trip_us(runs);
    const auto [still, moving] = progress_line_us(*shown.tool, runs);
    result[QStringLiteral("progress line, bar still")] = still;
    result[QStringLiteral("progress line, bar moving")] = moving;
    result[QStringLiteral("hand-off of one posted call")] = hand_off_us(runs);
    result[QStringLiteral("platform")] = QApplication::platformName();
    report(result);
    return 0;
}

} // namespace vk35r::bench
