#include "platform/stop_signals.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace vk35r {
namespace {

// Shared with the signal handler, which may only touch lock-free atomics.
std::atomic<StopSignalHandler::Handler> installed_handler{nullptr};
// The process that installed the handler; a child forked from it has another id.
std::atomic<pid_t> owner{0};
static_assert(std::atomic<StopSignalHandler::Handler>::is_always_lock_free);

// The senders of the signals that came while the handler lives, each stored plus one, so that
// the kernel (a terminal's key, sender 0) is told from an empty slot.
constexpr int kKnownSenders = 16;
std::atomic<long> senders[kKnownSenders];
std::atomic<int> senders_used{0};
static_assert(std::atomic<long>::is_always_lock_free);

// Whether `sender` sent a signal before; notes it when not. A sender that finds no slot free
// counts as known: the signals keep coming, and the next ends what runs.
bool known_sender(long sender) {
    const int used = std::min(senders_used.load(), kKnownSenders);
    for (int slot = 0; slot < used; ++slot)
        if (senders[slot] == sender + 1)
            return true;
    const int slot = senders_used.fetch_add(1);
    if (slot >= kKnownSenders)
        return true;
    senders[slot] = sender + 1;
    return false;
}

void on_stop_signal(int signal_number, siginfo_t* info, void*) {
    if (getpid() != owner)
        return;
    const int saved = errno;
    // A signal sent by a process names it; one the kernel raised (a terminal's key) does not.
    const long sender = info != nullptr && info->si_code <= 0 ? long(info->si_pid) : 0;
    const bool repeated = known_sender(sender);
    if (const StopSignalHandler::Handler handler = installed_handler)
        handler(signal_number, repeated);
    errno = saved;
}

// The stop signals that were set to be ignored when the handler came, by bit: the caller of
// this process set them so (nohup, a shell's background job), and they stay ignored.
std::atomic<unsigned> left_ignored{0};

unsigned bit_of(int signal_number) {
    return 1U << unsigned(signal_number);
}

bool ignored_now(int signal_number) {
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : kStopSignals)
        sigaddset(&set, signal_number);
    return set;
}

} // namespace

void end_on_repeat(int signal_number, bool repeated) {
    if (!repeated)
        return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    raise(signal_number);
}

StopSignalHandler::StopSignalHandler(Handler handler) {
    senders_used = 0;
    owner = getpid();
    installed_handler = handler;
    struct sigaction action {};
    action.sa_sigaction = on_stop_signal;
    // Each signal waits while the handler runs for another, so that the senders are noted in turn.
    action.sa_mask = stop_signal_set();
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    unsigned ignored = 0;
    for (const int signal_number : kStopSignals) {
        if (ignored_now(signal_number))
            ignored |= bit_of(signal_number);
        else
            sigaction(signal_number, &action, nullptr);
    }
    left_ignored = ignored;
}

StopSignalHandler::~StopSignalHandler() {
    // A process that is stopping must not be ended by a copy of its signal still on its way
    // (the supervisor passing on what the service manager sent every process).
    if (senders_used > 0) {
        installed_handler = end_on_repeat;
        return;
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kStopSignals)
        if ((left_ignored & bit_of(signal_number)) == 0)
            sigaction(signal_number, &action, nullptr);
    installed_handler = nullptr;
}

} // namespace vk35r
