#include "usb_link/device_text.h"

#include "usb_link/bus_address.h"
#include "usb_link/device_ids.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace vk35r {
namespace {

bool is_control(char32_t code) {
    return code < 0x20 || (code >= 0x7f && code < 0xa0);
}

QString escaped(unsigned value) {
    return QStringLiteral("\\x%1").arg(value, 2, 16, QLatin1Char('0'));
}

// The code point of the valid UTF-8 sequence at the start of `bytes`, and its length; nothing
// where the bytes there are not one (a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate or a code point beyond U+10FFFF).
std::optional<std::pair<char32_t, qsizetype>> decode_one(QByteArrayView bytes) {
    const auto lead = static_cast<unsigned char>(bytes.front());
    if (lead < 0x80)
        return std::pair(char32_t(lead), qsizetype(1));
    qsizetype length = 0;
    char32_t code = 0;
    char32_t least = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, code = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, code = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length)
        return std::nullopt;
    for (qsizetype i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xc0) != 0x80)
            return std::nullopt;
        code = (code << 6) | (next & 0x3f);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return std::nullopt;
    return std::pair(code, length);
}

} // namespace

QString shown_text(QByteArrayView bytes) {
    QString shown;
    shown.reserve(bytes.size());
    while (!bytes.isEmpty()) {
        const auto decoded = decode_one(bytes);
        if (!decoded) {
            shown += escaped(static_cast<unsigned char>(bytes.front()));
            bytes = bytes.sliced(1);
            continue;
        }
        const auto [code, length] = *decoded;
        if (is_control(code))
            shown += escaped(code);
        else
            shown += QString::fromUcs4(&code, 1);
        bytes = bytes.sliced(length);
    }
    return shown;
}

QString shown_text(const QString& text) {
    return shown_text(QByteArrayView(text.toUtf8()));
}

QString shown_lines(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = shown_text(line);
    return lines.join(QLatin1Char('\n'));
}

QByteArray json_line(const QJsonDocument& document) {
    const QByteArray compact = document.toJson(QJsonDocument::Compact);
    QByteArray line;
    line.reserve(compact.size());
    // Outside its strings JSON is printable ASCII: these bytes are within strings. A C1 control
    // is U+0080 to U+009F, in UTF-8 0xc2 then 0x80 to 0x9f.
    for (qsizetype i = 0; i < compact.size(); ++i) {
        const auto byte = static_cast<unsigned char>(compact[i]);
        const auto next = i + 1 < compact.size() ? static_cast<unsigned char>(compact[i + 1]) : 0;
        if (byte == 0x7f) {
            line += "\\u007f";
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            line += QStringLiteral("\\u%1").arg(next, 4, 16, QLatin1Char('0')).toLatin1();
            ++i;
        } else {
            line += char(byte);
        }
    }
    return line;
}

void sort_by_place(std::vector<ListedDevice>& devices) {
    std::sort(devices.begin(), devices.end(), [](const auto& one, const auto& other) {
        return std::pair(one.where.bus, one.where.address) <
               std::pair(other.where.bus, other.where.address);
    });
}

std::vector<ListedDevice> sorted_devices(UsbLayer& usb) {
    std::vector<ListedDevice> devices = usb.list(USB_VID, USB_PID);
    sort_by_place(devices);
    return devices;
}

QString device_text(const ListedDevice& device) {
    QString text = bus_address_text(device.where);
    if (!device.port.empty())
        text += QStringLiteral(" port ") + shown_text(device.port);
    if (!device.product.empty())
        text += QLatin1Char(' ') + shown_text(device.product);
    if (!device.serial.empty())
        text += QStringLiteral(" (serial %1)").arg(shown_text(device.serial));
    return text;
}

QString unit_words(const ListedDevice& device) {
    const auto or_dash = [](const std::string& text) {
        return text.empty() ? QStringLiteral("-") : shown_text(text);
    };
    return QStringLiteral("%1 port %2 serial %3")
        .arg(bus_address_text(device.where), or_dash(device.port), or_dash(device.serial));
}

} // namespace vk35r
