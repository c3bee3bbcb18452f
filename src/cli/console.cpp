#include "cli/console.h"

#include <QByteArray>

namespace vk35r {

void print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void print_error(const QString& text) {
    print(stderr, QStringLiteral("vk35r-upgrade: ") + text + QLatin1Char('\n'));
}

} // namespace vk35r
