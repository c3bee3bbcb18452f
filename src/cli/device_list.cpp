#include "cli/device_list.h"

#include "base/user_text.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "usb_link/device_ids.h"
#include "usb_link/device_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vk35r {
namespace {

// The exact text, which JSON escapes where it must; people see it through shown_text().
QJsonValue text_or_null(const std::string& text) {
    return text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(text));
}

std::pair<int, int> key_of(const ListedDevice& device) {
    return {device.where.bus, device.where.address};
}

} // namespace

QString device_list_text(const std::vector<ListedDevice>& devices, const OpenFailures& failures) {
    QString text;
    for (const ListedDevice& device : devices) {
        text += device_text(device);
        if (const auto failure = failures.find(key_of(device)); failure != failures.end())
            text += QStringLiteral(": cannot be opened: ") + failure->second;
        text += QLatin1Char('\n');
    }
    return text;
}

QString device_list_json(const std::vector<ListedDevice>& devices) {
    QJsonArray array;
    for (const ListedDevice& device : devices)
        array.append(QJsonObject{
            {QStringLiteral("bus"), device.where.bus},
            {QStringLiteral("address"), device.where.address},
            {QStringLiteral("port"), QString::fromStdString(device.port)},
            {QStringLiteral("serial"), text_or_null(device.serial)},
            {QStringLiteral("product"), text_or_null(device.product)},
            {QStringLiteral("access"), device.access},
        });
    return QString::fromUtf8(json_line(QJsonDocument(array))) + QLatin1Char('\n');
}

QString open_failure_reason(const QString& failure) {
    QString reason = failure;
    const QLatin1String failed(" failed: ");
    if (const qsizetype at = reason.indexOf(failed); at >= 0)
        reason = reason.mid(at + failed.size());
    if (const qsizetype advice = reason.indexOf(QLatin1String(". ")); advice >= 0)
        reason.truncate(advice);
    return reason;
}

OpenFailures open_failures(UsbLayer& usb, const std::vector<ListedDevice>& devices) {
    OpenFailures failures;
    for (const ListedDevice& device : devices) {
        if (device.access)
            continue;
        QString why = QStringLiteral("it left the bus while it was listed");
        try {
            if (const auto handle = usb.open_at(USB_VID, USB_PID, device.where)) {
                handle->release();
                continue; // it can be opened now
            }
        } catch (const std::exception& error) {
            why = open_failure_reason(text_of(error)) +
                  QStringLiteral("; 'vk35r-upgrade --diagnose' tells how to fix it");
        }
        failures[key_of(device)] = why;
    }
    return failures;
}

int list_devices(UsbLayer& usb, bool json) {
    try {
        const std::vector<ListedDevice> devices = sorted_devices(usb);
        print(stdout, json ? device_list_json(devices)
                           : device_list_text(devices, open_failures(usb, devices)));
        return kExitOk;
    } catch (const std::exception& error) {
        print_error(text_of(error));
        return kExitNoDevice;
    }
}

} // namespace vk35r
