#pragma once

#include <QCoreApplication>

namespace vk35r {

// The program's name as the arguments of the application object, which keeps referring to them.
struct ConsoleArguments {
    int argc = 1;
    char name[14] = "vk35r-upgrade";
    char* argv[2] = {name, nullptr};
};

// The toolkit of a run on the console (one unit's run, --all, the station): its event loop and
// no more. No window system is connected, and no widget can exist. One at a time, as for every
// application object.
class ConsoleApplication : private ConsoleArguments, public QCoreApplication {
public:
    ConsoleApplication()
        : QCoreApplication(argc, argv) {}
};

} // namespace vk35r
