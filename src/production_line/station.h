#pragma once

#include <QString>

namespace vk35r {

struct CommandLine;
struct UnitCommand;
class UsbLayer;

// --upgrade FILE --station: checks the image once, then watches the bus and flashes each device
// as it is plugged in, once per attach, each in a run of its own started by `unit_command`;
// prints each result as soon as it is known, and records it as --all does. A unit whose serial
// the station saw confirmed earlier is not flashed again. Ends after `command.count` units, or
// at SIGINT, SIGTERM or SIGHUP once the runs in progress have stopped; returns the exit status.
// Makes the application object, so none may exist yet.
int run_station(const CommandLine& command, UsbLayer& usb, const UnitCommand& unit_command);

// A result line ("PASS 001:002 ...\n") as a terminal shows it: in colour, bold and in letters of
// twice the height, on two rows.
QString emphasized(const QString& line, bool passed);

} // namespace vk35r
