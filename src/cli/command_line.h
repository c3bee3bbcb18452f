#pragma once

#include "usb_link/usb_layer.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vk35r {

// Exit statuses of the command line; the manual page lists them too.
enum ExitStatus : int {
    kExitOk = 0,       // the device confirmed the image; or a listing, help or version
    kExitFailed = 1,   // the run ended without that confirmation, or no display for the window
    kExitUsage = 2,    // a bad command line
    kExitNoDevice = 3, // no device, the chosen one absent, or it cannot be opened
    kExitBadFile = 4,  // the file cannot be read, is not a regular file, or is empty
};

// What the arguments ask for. Without arguments the tool opens its window.
struct CommandLine {
    enum class Mode { window, help, version, list, upgrade, diagnose };
    Mode mode = Mode::window;
    // The image to send (--upgrade), and the device to send it to when one was chosen.
    QString file;
    std::optional<BusAddress> device;
    // Empty when the arguments are valid; otherwise what is wrong with them.
    QString error;
};

// Parses the arguments after the program name.
CommandLine parse_command_line(const QStringList& arguments);

// The text of --help and --version.
QString usage_text();
QString version_text();

// Carries out the program's arguments (argv[0] is the program) and returns the process's exit
// status; nothing when they ask for the window, which the caller opens.
std::optional<int> run_command_line(int argc, char** argv);

} // namespace vk35r
