#include "shell/ui_thread.h"
#include "shell/usb_updater_tool.h"

#include <QDateTime>

namespace vk35r {
namespace {

// The local time of the current second, "HH:mm:ss". Reading the local time looks at the time
// zone's file each time, and lines come far more often than once a second: the text is made
// once a second.
QString local_clock() {
    thread_local qint64 second = -1;
    thread_local QString text;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (now != second) {
        second = now;
        text = QDateTime::fromSecsSinceEpoch(now).time().toString(QStringLiteral("HH:mm:ss"));
    }
    return text;
}

// The time stamp is taken as the line goes in, where the calls to the view are carried out one
// at a time, so lines from both threads carry the time they reached the log.
QString stamped(const QString& message) {
    return QLatin1Char('[') + local_clock() + QLatin1String("] ") + message + QLatin1Char('\n');
}

} // namespace

void USBUpdaterTool::log_message(const QString& message) {
    ui_->run([&] { view_.add_log_line(stamped(message)); });
}

void USBUpdaterTool::show_progress(const QString& message, int sent) {
    view_.show_write_progress(stamped(message), sent, total_size);
}

} // namespace vk35r
