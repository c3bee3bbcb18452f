#pragma once

#include <QString>

#include <vector>

namespace vk35r {

struct ListedDevice;
class UsbLayer;

// The lines of --list: "001:002", then "port 1-1", the product and "(serial ...)" where they
// were read.
QString device_list_text(const std::vector<ListedDevice>& devices);

// --list --json: one array of objects with bus and address (numbers), port, serial and product
// (strings, or null where not read) and access (whether the device could be opened).
QString device_list_json(const std::vector<ListedDevice>& devices);

// Prints the attached target devices on standard output, by bus and address, as lines or as
// JSON; the exit status of --list.
int list_devices(UsbLayer& usb, bool json);

} // namespace vk35r
