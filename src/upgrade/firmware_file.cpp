#include "shell/dialogs.h"
#include "shell/error_text.h"
#include "shell/translate.h"
#include "shell/usb_updater_tool.h"

#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <new>
#include <stdexcept>

namespace vk35r {
namespace {

// The whole content of the file as it is now; the file is closed on return.
QByteArray read_whole_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.errorString().toStdString());
    try {
        QByteArray content = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw std::runtime_error(file.errorString().toStdString());
        return content;
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(QStringLiteral("not enough memory to hold the file (%1 bytes)")
                                     .arg(file.size())
                                     .toStdString());
    }
}

} // namespace

void USBUpdaterTool::select_firmware_file() {
    const QString filters = _(QStringLiteral("Bin File")) + QStringLiteral(" (*.bin);;") +
                            _(QStringLiteral("All Files")) + QStringLiteral(" (*.*)");
    const QString path =
        dialogs_.open_file(root, _(QStringLiteral("Select Firmware File")), filters);
    if (path.isEmpty())
        return;
    try {
        firmware_data = read_whole_file(path);
        file_path->setText(path);
        log_message(_(QStringLiteral("Firmware file loaded: %1").arg(path)));
        // A run in progress keeps the button disabled; the image it sends is its own copy.
        if (!run_active_)
            upgrade_btn->setEnabled(current_device() != nullptr);
    } catch (const std::exception& error) {
        dialogs_.error(root, _(QStringLiteral("Error")),
                       _(QStringLiteral("File reading failed: %1").arg(text_of(error))));
    }
}

} // namespace vk35r
