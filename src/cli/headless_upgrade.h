#pragma once

namespace vk35r {

struct CommandLine;
class UsbLayer;

// --upgrade: the tool's controller and its operations, as the window runs them, reporting to the
// console instead of a window, on libusb or on `usb`. Names the unit first; with several units
// attached and no target, flashes none. Detection, the file and the run report on standard
// output and error; returns the exit status. Makes the application object, so none may exist
// yet, and no widget.
int run_headless_upgrade(const CommandLine& command);
int run_headless_upgrade(const CommandLine& command, UsbLayer& usb);

} // namespace vk35r
