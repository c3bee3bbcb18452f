#pragma once

#include <QString>

#include <map>
#include <vector>

namespace vk35r {

struct BusAddress;
struct ListedDevice;
class UsbLayer;

// Why a device cannot be opened, keyed by its bus and address.
using OpenFailures = std::map<std::pair<int, int>, QString>;

// The lines of --list: "001:002", then "port 1-1", the product and "(serial ...)" where they
// were read, or why the device cannot be opened where `failures` says.
QString device_list_text(const std::vector<ListedDevice>& devices,
                         const OpenFailures& failures = {});

// --list --json: one array of objects with bus and address (numbers), port, serial and product
// (strings, or null where not read) and access (whether the device could be opened).
QString device_list_json(const std::vector<ListedDevice>& devices);

// The reason in the text of a failure to open a device: "LIBUSB_ERROR_ACCESS (Access denied
// ...)" of "opening USB device 0483:2025 failed: LIBUSB_ERROR_ACCESS (...). On Linux, install
// ...", without what was attempted and without the advice.
QString open_failure_reason(const QString& failure);

// Why each of `devices` that could not be opened cannot be, as opening it again says.
OpenFailures open_failures(UsbLayer& usb, const std::vector<ListedDevice>& devices);

// Prints the attached target devices on standard output, by bus and address, as lines or as
// JSON; the exit status of --list.
int list_devices(UsbLayer& usb, bool json);

} // namespace vk35r
