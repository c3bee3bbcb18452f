#include "shell/log_view.h"
#include "shell/ui_thread.h"
#include "shell/usb_updater_tool.h"

#include <QProgressBar>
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
    ui_->run([&] { log_text->append_line(stamped(message)); });
}

void USBUpdaterTool::show_progress(const QString& message, int sent) {
    log_text->add_line(stamped(message));
    // A bar that moved far enough redraws itself at once, and the line added above with it.
    progress->setValue(sent);
    log_text->draw_added();
}

} // namespace vk35r
