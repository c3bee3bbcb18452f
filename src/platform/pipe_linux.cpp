#include "platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace vk35r::platform {

bool open_nonblocking_pipe(int ends[2]) {
    return ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0;
}

} // namespace vk35r::platform
