#include "cli/device_list.h"

#include "cli/bus_address.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "shell/error_text.h"
#include "shell/usb_updater_tool.h"

#include <algorithm>
#include <utility>

namespace vk35r {

QString device_list_text(const std::vector<ListedDevice>& devices) {
    QString text;
    for (const ListedDevice& device : devices) {
        text += bus_address_text(device.where);
        if (!device.product.empty())
            text += QLatin1Char(' ') + QString::fromStdString(device.product);
        if (!device.serial.empty())
            text += QStringLiteral(" (serial %1)").arg(QString::fromStdString(device.serial));
        text += QLatin1Char('\n');
    }
    return text;
}

int list_devices(UsbLayer& usb) {
    try {
        std::vector<ListedDevice> devices = usb.list(USB_VID, USB_PID);
        std::sort(devices.begin(), devices.end(), [](const auto& one, const auto& other) {
            return std::pair(one.where.bus, one.where.address) <
                   std::pair(other.where.bus, other.where.address);
        });
        print(stdout, device_list_text(devices));
        return kExitOk;
    } catch (const std::exception& error) {
        print_error(text_of(error));
        return kExitNoDevice;
    }
}

} // namespace vk35r
