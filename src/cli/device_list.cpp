#include "cli/device_list.h"

#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/device_target.h"
#include "shell/error_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vk35r {
namespace {

QJsonValue text_or_null(const std::string& text) {
    return text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(text));
}

} // namespace

QString device_list_text(const std::vector<ListedDevice>& devices) {
    QString text;
    for (const ListedDevice& device : devices)
        text += device_text(device) + QLatin1Char('\n');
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
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)) +
           QLatin1Char('\n');
}

int list_devices(UsbLayer& usb, bool json) {
    try {
        const std::vector<ListedDevice> devices = sorted_devices(usb);
        print(stdout, json ? device_list_json(devices) : device_list_text(devices));
        return kExitOk;
    } catch (const std::exception& error) {
        print_error(text_of(error));
        return kExitNoDevice;
    }
}

} // namespace vk35r
