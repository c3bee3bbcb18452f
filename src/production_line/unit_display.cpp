#include "production_line/unit_display.h"

#include "cli/console.h"
#include "usb_link/bus_address.h"
#include "usb_link/device_text.h"

#include <QRegularExpression>

#include <algorithm>

namespace vk35r {
namespace {

constexpr int kBarWidth = 20;
// The cursor up N rows, and everything from the cursor on erased.
QString rows_up(int rows) {
    return QStringLiteral("\x1b[%1A\r\x1b[J").arg(rows);
}

} // namespace

QString without_write_progress(const QString& lines) {
    static const QRegularExpression progress(
        QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] Write Progress: [^\\n]*(\\n|$)"),
        QRegularExpression::MultilineOption);
    return QString(lines).remove(progress);
}

QString unit_label(const ListedDevice& device) {
    return bus_address_text(device.where);
}

int UnitDisplay::add_unit(const ListedDevice& device) {
    QString label = unit_label(device);
    if (!device.port.empty())
        label += QStringLiteral(" port %1").arg(shown_text(device.port), -8);
    const int number = next_unit_++;
    units_.emplace(number,
                   Unit{unit_label(device), label, std::nullopt, QStringLiteral("starting")});
    changed_ = true;
    return number;
}

void UnitDisplay::set_progress(int unit, WriteProgress progress) {
    units_.at(unit).progress = progress;
    units_.at(unit).state = QStringLiteral("sending");
    changed_ = true;
}

void UnitDisplay::set_state(int unit, const QString& state) {
    units_.at(unit).state = state;
    changed_ = true;
}

void UnitDisplay::retire(int unit) {
    units_.erase(unit);
    changed_ = true;
}

void UnitDisplay::unit_lines(int unit, std::FILE* stream, const QString& lines) {
    if (terminal_)
        return;
    const QString prefix = units_.at(unit).prefix + QLatin1Char(' ');
    QString prefixed;
    for (qsizetype start = 0; start < lines.size();) {
        qsizetype end = lines.indexOf(QLatin1Char('\n'), start);
        end = end < 0 ? lines.size() : end + 1;
        prefixed += prefix;
        prefixed += QStringView(lines).sliced(start, end - start);
        start = end;
    }
    print(stream, prefixed);
}

void UnitDisplay::print_line(std::FILE* stream, const QString& line) {
    if (!terminal_ || finished_) {
        print(stream, line);
        return;
    }
    erase_rows();
    print(stream, line);
    draw_rows();
}

void UnitDisplay::refresh() {
    if (!terminal_ || finished_ || !changed_)
        return;
    erase_rows();
    draw_rows();
}

void UnitDisplay::finish() {
    refresh();
    drawn_ = 0;
    finished_ = true;
}

QString UnitDisplay::unit_row(const Unit& unit) const {
    const double fraction = unit.progress && unit.progress->total > 0
                                ? std::clamp(static_cast<double>(unit.progress->sent) /
                                                 static_cast<double>(unit.progress->total),
                                             0.0, 1.0)
                                : 0.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    return QStringLiteral("%1 [%2%3] %4%  %5\n")
        .arg(unit.label, QString(filled, QLatin1Char('#')),
             QString(kBarWidth - filled, QLatin1Char('-')))
        .arg(fraction * 100.0, 5, 'f', 1)
        .arg(unit.state);
}

void UnitDisplay::erase_rows() {
    if (drawn_ > 0)
        print(out_, rows_up(drawn_));
    drawn_ = 0;
}

void UnitDisplay::draw_rows() {
    QString rows;
    drawn_ = 0;
    for (const auto& [number, unit] : units_) {
        rows += unit_row(unit);
        ++drawn_;
    }
    print(out_, rows);
    changed_ = false;
}

QString summary_line(const UnitRecord& record) {
    const UnitOutcome& outcome = record.outcome;
    const QString unit = unit_words(record.device);
    // One arg() call each: a '%1' in the unit's serial is text, not a place for a value.
    if (outcome.result == UnitResult::skipped)
        return QStringLiteral("SKIP %1: %2\n").arg(unit, skip_text(outcome.reason));
    const QString seconds =
        QString::number(static_cast<double>(record.duration_ms) / 1000.0, 'f', 1);
    switch (outcome.result) {
    case UnitResult::confirmed:
        return QStringLiteral("PASS %1 %2 s\n").arg(unit, seconds);
    case UnitResult::stopped:
        // The error may quote what the unit said, over several lines: the result stays one line.
        return QStringLiteral("STOPPED %1 %2 s: %3\n")
            .arg(unit, seconds,
                 shown_text(outcome.error.isEmpty() ? reason_text(FailureReason::stopped)
                                                    : outcome.error));
    case UnitResult::failed:
    case UnitResult::skipped:
        break;
    }
    QString line =
        QStringLiteral("FAIL %1 %2 s: %3 (%4)")
            .arg(unit, seconds, reason_text(outcome.reason), reason_name(outcome.reason));
    if (!outcome.error.isEmpty())
        line += QStringLiteral(": ") + shown_text(outcome.error);
    return line + QLatin1Char('\n');
}

QString emphasized(const QString& line, UnitResult result, bool double_height) {
    const QString text = line.endsWith(QLatin1Char('\n')) ? line.chopped(1) : line;
    QString look;
    switch (result) {
    case UnitResult::confirmed:
        look = QStringLiteral("\x1b[1;97;42m"); // bold white on green
        break;
    case UnitResult::failed:
        look = QStringLiteral("\x1b[1;97;41m"); // on red
        break;
    case UnitResult::stopped:
        look = QStringLiteral("\x1b[1;30;43m"); // bold black on yellow
        break;
    case UnitResult::skipped:
        look = QStringLiteral("\x1b[1;97;44m"); // on blue
        break;
    }
    const QString row = look + QLatin1Char(' ') + text + QStringLiteral(" \x1b[0m\n");
    // The top and bottom halves of double-height letters.
    return double_height ? QStringLiteral("\x1b#3") + row + QStringLiteral("\x1b#4") + row : row;
}

bool terminal_draws_double_height() {
    const QByteArray asked = qgetenv("VK35R_DOUBLE_HEIGHT");
    if (!asked.isEmpty())
        return asked == "1";
    const QByteArray terminal = qgetenv("TERM");
    return qEnvironmentVariableIsSet("XTERM_VERSION") && !qEnvironmentVariableIsSet("TMUX") &&
           !qEnvironmentVariableIsSet("STY") && !terminal.startsWith("screen") &&
           !terminal.startsWith("tmux");
}

} // namespace vk35r
