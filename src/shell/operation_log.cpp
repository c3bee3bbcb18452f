#include "shell/ui_thread.h"
#include "shell/usb_updater_tool.h"

#include <QTime>

namespace vk35r {
namespace {

// The time stamp is taken on the UI thread as the line goes in, so lines from both threads
// carry the time they reached the log, and only one thread ever reads the local time zone.
QString stamped(const QString& message) {
    return QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
           QLatin1String("] ") + message + QLatin1Char('\n');
}

} // namespace

void USBUpdaterTool::log_message(const QString& message) {
    ui_->run([&] { view_.add_log_line(stamped(message)); });
}

void USBUpdaterTool::show_progress(const QString& message, int sent) {
    view_.show_write_progress(stamped(message), sent, total_size);
}

} // namespace vk35r
