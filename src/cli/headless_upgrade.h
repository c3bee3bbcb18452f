#pragma once

namespace vk35r {

struct CommandLine;
class UsbLayer;

// --upgrade: the tool's controller and its operations, as the window runs them, with the
// window offscreen and never shown, on libusb or on `usb`. Detection, the file and the run
// report on standard output and error; returns the exit status. Makes the application object,
// so none may exist yet.
int run_headless_upgrade(const CommandLine& command, char* program);
int run_headless_upgrade(const CommandLine& command, char* program, UsbLayer& usb);

} // namespace vk35r
