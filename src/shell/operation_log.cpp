#include "shell/log_view.h"
#include "shell/ui_thread.h"
#include "shell/usb_updater_tool.h"

#include <QTime>

namespace vk35r {

// The time stamp is taken on the UI thread as the line goes in, so lines from both threads
// carry the time they reached the log, and only one thread ever reads the local time zone.
void USBUpdaterTool::log_message(const QString& message) {
    ui_->run([&] {
        log_text->append_line(QLatin1Char('[') +
                              QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                              QLatin1String("] ") + message + QLatin1Char('\n'));
    });
}

} // namespace vk35r
