#include "upgrade/firmware_file.h"
#include "base/user_text.h"
#include "shell/usb_updater_tool.h"

#include <QFile>
#include <QFileInfo>

#include <new>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vk35r {
namespace {

// Only a regular file has an end to read up to: a FIFO would hold the window in the open or
// the read, and a device node such as /dev/zero never ends.
[[noreturn]] void refuse_irregular() {
    throw std::runtime_error("not a regular file");
}

// Opens `path` for reading if it is a regular file. Anything else is refused before it is
// opened, since opening some device nodes has effects of its own.
void open_regular(QFile& file, const QString& path) {
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        refuse_irregular();
#ifdef Q_OS_UNIX
    // Something else may have taken the path's place since the check: the open cannot block on
    // a FIFO, and what was opened is checked again. O_NONBLOCK means nothing to a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(qt_error_string(errno).toStdString());
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        refuse_irregular();
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw std::runtime_error(file.errorString().toStdString());
    }
#else
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.errorString().toStdString());
#endif
}

} // namespace

QByteArray read_whole_file(const QString& path) {
    QFile file;
    open_regular(file, path);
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

void USBUpdaterTool::select_firmware_file() {
    const QString filters = _(QStringLiteral("Bin File")) + QStringLiteral(" (*.bin);;") +
                            _(QStringLiteral("All Files")) + QStringLiteral(" (*.*)");
    const QString path =
        view_.choose_firmware_file(_(QStringLiteral("Select Firmware File")), filters);
    if (!path.isEmpty())
        load_firmware_file(path);
}

QString USBUpdaterTool::load_firmware_file(const QString& path) {
    try {
        firmware_data = read_whole_file(path);
        view_.show_firmware_path(path);
        log_message(_(QStringLiteral("Firmware file loaded: %1").arg(path)));
        // A run in progress keeps the button disabled; the image it sends is its own copy.
        if (!run_active_)
            view_.set_upgrade_enabled(current_device() != nullptr);
        view_.start_upgrade_reason_changed();
        return {};
    } catch (const std::exception& error) {
        const QString text = _(QStringLiteral("File reading failed: %1").arg(text_of(error)));
        view_.show_box(ToolView::Box::error, _(QStringLiteral("Error")), text);
        return text;
    }
}

} // namespace vk35r
