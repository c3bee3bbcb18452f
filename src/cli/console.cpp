#include "cli/console.h"

#include "usb_link/device_text.h"

#include <QByteArray>

namespace vk35r {

void print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void print_error(const QString& text) {
    // An error may quote a path, a value or a device's reply: none of it moves the cursor.
    print(stderr, QStringLiteral("vk35r-upgrade: ") + shown_lines(text) + QLatin1Char('\n'));
}

} // namespace vk35r
