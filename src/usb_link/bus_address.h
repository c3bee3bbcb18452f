#pragma once

#include "usb_link/usb_layer.h"

#include <QString>

#include <optional>

namespace vk35r {

// "001:002": the bus and the address as three-digit decimal numbers, as lsusb numbers them.
QString bus_address_text(BusAddress where);

// Reads "BUS:ADDR" with or without leading zeros ("001:002", "1:2"); nothing when the text is
// not a bus from 0 to 255 and an address from 1 to 127.
std::optional<BusAddress> parse_bus_address(const QString& text);

} // namespace vk35r
