#pragma once

#include <QCoreApplication>

namespace vk35r {

// The toolkit of a run on the console: its event loop and no more. No window system is
// connected, and no widget can exist. One at a time, as for every application object.
class ConsoleApplication {
public:
    ConsoleApplication()
        : app_(argc_, argv_) {}
    ConsoleApplication(const ConsoleApplication&) = delete;
    ConsoleApplication& operator=(const ConsoleApplication&) = delete;

private:
    // The application object keeps referring to these.
    int argc_ = 1;
    char name_[14] = "vk35r-upgrade";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_;
};

} // namespace vk35r
