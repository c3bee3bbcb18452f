#pragma once

#include "platform/host_platform.h"

#include <QStringList>

namespace vk35r {

// The arguments after the program's name (argv[0]), as the command line reads them. Older macOS
// passes "-psn_<serial>" to a program that Finder starts; the toolkit takes that argument for
// itself, so on macOS it is left out here, and such a start opens the window. Elsewhere every
// argument is kept.
QStringList program_arguments(int argc, char** argv, HostPlatform platform = kHostPlatform);

} // namespace vk35r
