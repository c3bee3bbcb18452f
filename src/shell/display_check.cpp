#include "shell/display_check.h"

#include "platform/display_session.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vk35r {
namespace {

struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};

// Written only on the thread that constructs the application, before any other thread exists.
std::vector<HeldMessage> held;

[[noreturn]] void report_no_display(const QString& reason) {
    std::fprintf(stderr,
                 "vk35r-upgrade: cannot open the window: %s; without a display use "
                 "--upgrade or --list (see --help)\n",
                 reason.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
}

void hold_or_report(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg)
        report_no_display(
            QStringLiteral("no display could be reached (%1)")
                .arg(held.empty() ? text.section(QLatin1Char('\n'), 0, 0) : held.front().text));
    held.push_back({type, QByteArray(context.category), text});
}

} // namespace

DisplayCheck::DisplayCheck() {
    if (const std::string reason = platform::no_display_reason(); !reason.empty())
        report_no_display(QString::fromStdString(reason));
    previous_ = qInstallMessageHandler(hold_or_report);
}

void DisplayCheck::connected() {
    qInstallMessageHandler(previous_);
    for (const HeldMessage& message : held) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        previous_(message.type, context, message.text);
    }
    held.clear();
}

} // namespace vk35r
