#pragma once

#include "cli/command_line.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vk35r {

// Carries out a mode: its command line, and this program's argv[0] for the modes that start it
// once per unit. Nothing for the window, which the caller opens.
using ModeRun = std::optional<int> (*)(const CommandLine& command, const char* argv0);

// One mode of the program, declared once: the parser, --help's synopsis, the dispatcher and the
// tests of the manual page and the bash completion follow from the table of them.
struct ModeEntry {
    // The option that selects it, without its dashes; empty for the window.
    QString option = {};
    CommandLine::Mode mode = CommandLine::Mode::window;
    // For a mode within --upgrade, the flag that its option sets; the mode it refines is the
    // one of the same `mode` without it.
    bool CommandLine::*refines = nullptr;
    // The options that go with it, besides its own and the device's.
    QStringList takes = {};
    // Which devices it takes: the options that choose one (none: the ones its run finds), and
    // what it says of an option of the mode it refines that chooses another.
    QStringList targets = {};
    QString refused_target = {};
    // Its lines in --help's synopsis after the program's name. A mode with none that takes no
    // options shares one line with the others of its kind.
    QStringList synopsis = {};
    ModeRun run = nullptr;
};

// Every mode, in the order --help's synopsis shows them. Defined beside the dispatcher
// (shell/command_modes.cpp), the one place that may reach the run of every mode.
const std::vector<ModeEntry>& mode_table();

// The mode that a command line without an error selects.
const ModeEntry& selected_mode(const CommandLine& command);

} // namespace vk35r
