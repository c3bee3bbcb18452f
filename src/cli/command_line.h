#pragma once

#include "usb_link/usb_layer.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vk35r {

// Exit statuses of the command line; the manual page lists them too.
enum ExitStatus : int {
    kExitOk = 0,       // the device confirmed the image; or a listing, help or version
    kExitFailed = 1,   // the run ended without that confirmation, or no display for the window
    kExitUsage = 2,    // a bad command line
    kExitNoDevice = 3, // no device, the chosen one absent, or it cannot be opened
    kExitBadFile = 4,  // the file cannot be read, is not a regular file, is empty or too short
};

// What the arguments ask for. Without arguments the tool opens its window.
struct CommandLine {
    enum class Mode { window, help, version, list, upgrade, diagnose };
    Mode mode = Mode::window;
    // --list --json: the listing as one JSON array.
    bool json = false;
    // The image to send (--upgrade), and the device to send it to when one was chosen: by its
    // bus and address, its port or its serial number (at most one of the three).
    QString file;
    std::optional<BusAddress> device;
    QString port;
    QString serial;
    // --all: every attached device at once, each device's log in `log_dir` when given.
    bool all = false;
    QString log_dir;
    // --station: each device flashed as it is plugged in, until `count` units have finished
    // (0: until a signal).
    bool station = false;
    int count = 0;
    // --station: a confirmed unit that comes back to the same port within this many seconds of
    // its result is the same unit restarting, and is skipped.
    int restart_window_seconds = 30;
    // Where to append one JSON line per device run; empty for nowhere.
    QString report;
    // The station named in each record; empty for the host's name.
    QString station_name;
    // The SHA-256 the image must have, in lower-case hex; empty for any image.
    QString sha256;
    // A unit's run started by --all reports its progress and outcome on this descriptor; -1 for
    // a run of its own.
    int events_fd = -1;
    // The unit that a run started for it must find at `device`: its port and serial (bytes),
    // each empty when not known. Another unit at that address is refused.
    QString unit_port;
    std::string unit_serial;
    // Empty when the arguments are valid; otherwise what is wrong with them.
    QString error;

    bool target_given() const { return device || !port.isEmpty() || !serial.isEmpty(); }
};

// One option of the command line, declared once: the parser, --help and the bash completion
// follow from the table of them.
struct OptionEntry {
    QString name;        // without its dashes
    QString value;       // the name of its value; empty for a switch
    QStringList help;    // the lines of --help; none for an option the tool gives itself
    bool target = false; // one of the targets of --upgrade, shown under it
    QString needs = {};  // the option without which it means nothing; empty for none
};
const std::vector<OptionEntry>& option_table();

// Parses the arguments after the program name.
CommandLine parse_command_line(const QStringList& arguments);

// The text of --help and --version.
QString usage_text();
QString version_text();
// The version alone, "1.0.0".
QString tool_version();

} // namespace vk35r
