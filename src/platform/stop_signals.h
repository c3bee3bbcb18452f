#pragma once

#include "platform/exit_status.h"

#include <csignal>

namespace vk35r {

class USBUpdaterTool;

// SIGINT (Ctrl+C), SIGTERM (kill, a service manager's stop) and SIGHUP (a closed terminal or SSH
// session): the signals that ask a run to stop.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

using platform::exit_status_of_signal;

// Catches the stop signals while it lives and passes each to `handler`, in the signal handler,
// so `handler` may only do what is safe there. `repeated` tells a second signal from the same
// sender (the terminal, one process) apart from the copies of one signal that reach a process
// several ways at once: a key press that reaches the whole foreground group, a service manager
// that signals every process of the service, and the supervisor that passes the signal on.
// A child forked from this process drops the signals that reach it before its exec, which were
// meant for this process's group, instead of running the handler as if it were this process.
// Before, the signals have their default effect; after, too, unless one came: then until the
// process ends the copies of it still on their way are dropped, and a second signal from the
// same sender ends the process at once. A signal that is set to be ignored when it is made, as
// the caller of the process may have set it (nohup, a shell's background job), stays ignored,
// and is never passed to `handler`. One may live at a time.
class StopSignalHandler {
public:
    using Handler = void (*)(int signal_number, bool repeated);
    explicit StopSignalHandler(Handler handler);
    ~StopSignalHandler();
    StopSignalHandler(const StopSignalHandler&) = delete;
    StopSignalHandler& operator=(const StopSignalHandler&) = delete;
};

// SIGINT, SIGTERM and SIGHUP during a headless upgrade, while it lives (those that the caller
// set to be ignored stay ignored): the first one asks the tool's run to stop after the transfer
// in progress; a second one from the same sender ends the process at once, as by default.
class StopSignals {
public:
    explicit StopSignals(USBUpdaterTool& tool);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that came, or 0.
    int received() const;

private:
    StopSignalHandler handler_;
};

} // namespace vk35r
