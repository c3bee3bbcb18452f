#pragma once

#include "shell/dialogs.h"

#include <QString>

#include <utility>

namespace vk35r {

class ConsoleLog;

// The dialogs of the command line: the file dialog answers with the file named in the
// arguments, and each message box becomes a line "Title: text" on standard error, beside the
// log on standard output.
class ConsoleDialogs final : public Dialogs {
public:
    ConsoleDialogs(QString file, ConsoleLog& log)
        : file_(std::move(file))
        , log_(log) {}

    QString open_file(QWidget* parent, const QString& title, const QString& filters) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;

    // The text of the last box shown, or empty.
    QString last_text() const { return last_text_; }

private:
    void show(const QString& title, const QString& text);

    QString file_;
    ConsoleLog& log_;
    QString last_text_;
};

} // namespace vk35r
