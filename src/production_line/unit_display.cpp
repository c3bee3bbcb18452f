#include "production_line/unit_display.h"

#include "cli/bus_address.h"
#include "cli/console.h"
#include "cli/device_text.h"

#include <algorithm>

namespace vk35r {
namespace {

constexpr int kBarWidth = 20;
// The cursor up N rows, and everything from the cursor on erased.
QString rows_up(int rows) {
    return QStringLiteral("\x1b[%1A\r\x1b[J").arg(rows);
}

} // namespace

QString unit_label(const ListedDevice& device) {
    return bus_address_text(device.where);
}

int UnitDisplay::add_unit(const ListedDevice& device) {
    QString label = unit_label(device);
    if (!device.port.empty())
        label += QStringLiteral(" port %1").arg(QString::fromStdString(device.port), -8);
    units_.push_back({unit_label(device), label, std::nullopt, QStringLiteral("starting")});
    changed_ = true;
    return static_cast<int>(units_.size()) - 1;
}

void UnitDisplay::set_progress(int unit, WriteProgress progress) {
    units_.at(static_cast<std::size_t>(unit)).progress = progress;
    units_.at(static_cast<std::size_t>(unit)).state = QStringLiteral("sending");
    changed_ = true;
}

void UnitDisplay::set_state(int unit, const QString& state) {
    units_.at(static_cast<std::size_t>(unit)).state = state;
    changed_ = true;
}

void UnitDisplay::retire(int unit) {
    units_.at(static_cast<std::size_t>(unit)).retired = true;
    changed_ = true;
}

void UnitDisplay::unit_line(int unit, std::FILE* stream, const QString& line) {
    if (!terminal_)
        print(stream, units_.at(static_cast<std::size_t>(unit)).prefix + QLatin1Char(' ') + line);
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
    for (const Unit& unit : units_) {
        if (unit.retired)
            continue;
        rows += unit_row(unit);
        ++drawn_;
    }
    print(out_, rows);
    changed_ = false;
}

QString summary_line(const UnitRecord& record) {
    const bool passed = record.outcome.result == UnitResult::confirmed;
    // One arg() call: a '%1' in the unit's serial is text, not a place for the time.
    QString line =
        QStringLiteral("%1 %2 %3 s")
            .arg(passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"),
                 unit_words(record.device),
                 QString::number(static_cast<double>(record.duration_ms) / 1000.0, 'f', 1));
    // The error may quote what the unit said, over several lines: the result stays one line.
    if (!passed)
        line += QStringLiteral(": ") + shown_text(record.outcome.error.isEmpty()
                                                      ? result_name(record.outcome.result)
                                                      : record.outcome.error);
    return line + QLatin1Char('\n');
}

} // namespace vk35r
