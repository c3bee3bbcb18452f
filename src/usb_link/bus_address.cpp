#include "usb_link/bus_address.h"

#include <QRegularExpression>

namespace vk35r {
namespace {

// libusb on macOS numbers a bus by the top byte of its location id, which may be 0.
constexpr int kFirstBus = 0;
constexpr int kLastBus = 255;
constexpr int kLastAddress = 127;

} // namespace

QString bus_address_text(BusAddress where) {
    return QStringLiteral("%1:%2")
        .arg(where.bus, 3, 10, QLatin1Char('0'))
        .arg(where.address, 3, 10, QLatin1Char('0'));
}

std::optional<BusAddress> parse_bus_address(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^(\\d{1,3}):(\\d{1,3})$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const BusAddress where{match.captured(1).toInt(), match.captured(2).toInt()};
    if (where.bus < kFirstBus || where.bus > kLastBus || where.address < 1 ||
        where.address > kLastAddress)
        return std::nullopt;
    return where;
}

} // namespace vk35r
