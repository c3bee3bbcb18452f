#pragma once

#include "production_line/unit_runs.h"

namespace vk35r {

struct CommandLine;
class UsbLayer;

// --upgrade FILE --all: checks the image once, then flashes every device attached to `usb` at
// once, each in a run of its own started by `unit_command`, and shows, logs and records each
// run; returns the exit status. Makes the application object, so none may exist yet.
int run_all_units(const CommandLine& command, UsbLayer& usb, const UnitCommand& unit_command);

} // namespace vk35r
