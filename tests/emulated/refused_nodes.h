#pragma once

// The device nodes that the host is refused, as a host without the udev rule that grants access
// is: the launcher lists each such node ("/dev/bus/usb/001/002") on a line of this file in
// umockdev's testbed directory ($UMOCKDEV_DIR), and access_shim.cpp, preloaded into every
// process on the bus, fails their opens with EACCES.
namespace vk35r::emulated {

inline constexpr const char* kRefusedNodesFile = "refused-nodes";

} // namespace vk35r::emulated
