#include "cli/console_view.h"

#include "cli/console_log.h"
#include "cli/unit_events.h"

#include <cstdio>

namespace vk35r {

void ConsoleView::add_log_line(const QString& line) {
    log_.add(line);
}

void ConsoleView::show_write_progress(const QString& line, qint64 sent, qint64 total) {
    const WriteProgress progress{sent, total};
    log_.add_progress(line, progress);
    events_.progress(progress);
}

void ConsoleView::show_detection(Detection detection, const QString&, const QString& error) {
    detection_ = detection;
    detection_error_ = error;
}

void ConsoleView::show_box(Box box, const QString& title, const QString& text) {
    if (box == Box::error)
        error_shown_ = true;
    log_.print_beside(stderr, title + QStringLiteral(": ") + text + QLatin1Char('\n'));
}

} // namespace vk35r
