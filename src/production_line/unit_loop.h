#pragma once

#include "cli/console_application.h"
#include "production_line/signal_notifier.h"

#include <memory>

namespace vk35r {

class UnitDisplay;

// The event loop that --all and --station supervise their units in: the application object,
// the stop signals, and the units' rows redrawn on a terminal at a steady rate, however often
// the units report. Makes the application object, so none may exist yet.
class UnitLoop {
public:
    UnitLoop();
    ~UnitLoop();
    UnitLoop(const UnitLoop&) = delete;
    UnitLoop& operator=(const UnitLoop&) = delete;

    SignalNotifier& stop_signals() { return *signals_; }

    // Runs the event loop until QCoreApplication::quit(), then draws the rows a last time.
    void run(UnitDisplay& display);

private:
    ConsoleApplication app_;
    // Lives until the process ends, so that a signal during the summary is still counted.
    std::unique_ptr<SignalNotifier> signals_;
};

} // namespace vk35r
