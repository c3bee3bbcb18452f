#include "cli/console_dialogs.h"

#include "cli/console_log.h"

namespace vk35r {

QString ConsoleDialogs::open_file(QWidget*, const QString&, const QString&) {
    return file_;
}

void ConsoleDialogs::warning(QWidget*, const QString& title, const QString& text) {
    show(title, text);
}

void ConsoleDialogs::error(QWidget*, const QString& title, const QString& text) {
    show(title, text);
}

void ConsoleDialogs::information(QWidget*, const QString& title, const QString& text) {
    show(title, text);
}

void ConsoleDialogs::show(const QString& title, const QString& text) {
    last_text_ = text;
    log_.print_beside(stderr, title + QStringLiteral(": ") + text + QLatin1Char('\n'));
}

} // namespace vk35r
