#include "platform/pipe.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vk35r::platform {
namespace {

bool set_flags(int fd) {
    const int status = ::fcntl(fd, F_GETFL);
    return status >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

} // namespace

// Without pipe2 the flags follow the pipe: a program started by another thread in between would
// inherit the ends. The tool opens its pipes and starts its units on the one UI thread.
bool open_nonblocking_pipe(int ends[2]) {
    if (::pipe(ends) != 0)
        return false;
    if (set_flags(ends[0]) && set_flags(ends[1]))
        return true;
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    ends[0] = ends[1] = -1;
    errno = error;
    return false;
}

} // namespace vk35r::platform
