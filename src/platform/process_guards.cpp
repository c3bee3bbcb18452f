#include "platform/process_guards.h"

#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace vk35r {

void apply_process_guards() {
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(standard, F_GETFD) != -1)
            continue;
        // It takes this descriptor, the lowest free one: those below it are open by now.
        ::open("/dev/null", standard == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

} // namespace vk35r
