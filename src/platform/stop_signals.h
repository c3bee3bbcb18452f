#pragma once

#include "platform/exit_status.h"

#include <csignal>

namespace vk35r {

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

// Once a signal came and its handler's owner has gone: the copies of it that are still on their
// way are dropped (`repeated` false), and a second signal ends the process at once, as by
// default. Safe in a signal handler.
void end_on_repeat(int signal_number, bool repeated);

} // namespace vk35r
