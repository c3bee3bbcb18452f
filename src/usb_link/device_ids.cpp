#include "usb_link/device_ids.h"

namespace vk35r {

QString usb_id_text(std::uint16_t id) {
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

QString device_ids_text() {
    return usb_id_text(USB_VID) + QLatin1Char(':') + usb_id_text(USB_PID);
}

QString apply_udev_rules_command() {
    return QStringLiteral("sudo udevadm control --reload-rules && sudo udevadm trigger "
                          "--action=add --subsystem-match=usb --attr-match=idVendor=%1 "
                          "--attr-match=idProduct=%2")
        .arg(usb_id_text(USB_VID), usb_id_text(USB_PID));
}

} // namespace vk35r
