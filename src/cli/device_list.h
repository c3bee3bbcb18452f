#pragma once

#include <QString>

#include <vector>

namespace vk35r {

struct ListedDevice;
class UsbLayer;

// The lines of --list: "001:002", then the product and "(serial ...)" where they were read.
QString device_list_text(const std::vector<ListedDevice>& devices);

// Prints the attached target devices on standard output, by bus and address; the exit status
// of --list.
int list_devices(UsbLayer& usb);

} // namespace vk35r
