#include "shell/log_view.h"
#include "shell/ui_thread.h"
#include "shell/usb_updater_tool.h"

#include <QTime>

namespace vk35r {

void USBUpdaterTool::log_message(const QString& message) {
    const QString line = QLatin1Char('[') +
                         QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                         QLatin1String("] ") + message + QLatin1Char('\n');
    ui_->run([&] { log_text->append_line(line); });
}

} // namespace vk35r
