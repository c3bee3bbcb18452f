#pragma once

#include "production_line/unit_runs.h"
#include "usb_link/device_changes.h"

#include <functional>
#include <memory>

namespace vk35r {

struct CommandLine;
class UsbLayer;

// --upgrade FILE --station: checks the image once, then watches the bus and flashes each device
// as it is plugged in, once per attach, each in a run of its own started by `unit_command`;
// prints each result as soon as it is known, and records it as --all does. Units attached at
// once are different units, whatever their serials. A unit whose serial confirmed the image
// comes back to the same port within the restart window after its result is the same unit
// restarting: it is skipped, with a record. Ends after `command.count` units flashed, or at
// SIGINT, SIGTERM or SIGHUP once the runs in progress have stopped, or when the host cannot open
// any unit; returns the exit status. Makes the application object, so none may exist yet.
// `make_watch` makes the source of the arrivals and removals once the image is checked; an
// exception from it ends the station as a watch the host refuses does.
using WatchMaker = std::function<std::unique_ptr<DeviceChanges>()>;
int run_station(const CommandLine& command, UsbLayer& usb, const UnitCommand& unit_command,
                const WatchMaker& make_watch);
// The same, watching the bus for the units' ids.
int run_station(const CommandLine& command, UsbLayer& usb, const UnitCommand& unit_command);

} // namespace vk35r
