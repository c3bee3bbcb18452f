#pragma once

#include <QString>

#include <cstdint>

namespace vk35r {

// The vendor and product ids of the device the tool upgrades.
inline constexpr std::uint16_t USB_VID = 0x0483;
inline constexpr std::uint16_t USB_PID = 0x2025;

// "0483": a vendor or product id as lsusb and udev write it, four lower-case hex digits.
QString usb_id_text(std::uint16_t id);

// "0483:2025": the vendor and product ids of the device the tool upgrades.
QString device_ids_text();

// The commands that reload the udev rules and apply them to the attached target devices as if
// they had just been plugged in, as every piece of advice about access gives them.
QString apply_udev_rules_command();

} // namespace vk35r
