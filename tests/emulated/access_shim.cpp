// Refuses the host the device nodes that the launcher lists (refused_nodes.h): an open of one
// fails with EACCES, as libusb's open fails where no udev rule grants access, while the device
// is still listed from sysfs. Preloaded ahead of umockdev's library, so that it sees the path
// the program asked for; every other open goes on to umockdev's.
#include "refused_nodes.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

// The open that comes after this library's: umockdev's, which finds the testbed's files.
OpenFunction next_open() {
    static const auto next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
    return next;
}

// Whether `path` is a node that the launcher listed; the list is read at each open of a node,
// since devices are plugged in while the program runs.
bool refused(const char* path, OpenFunction open_file) {
    static constexpr char kNodes[] = "/dev/bus/usb/";
    const char* directory = std::getenv("UMOCKDEV_DIR");
    if (path == nullptr || directory == nullptr ||
        std::strncmp(path, kNodes, sizeof kNodes - 1) != 0)
        return false;
    char list_path[4096];
    std::snprintf(list_path, sizeof list_path, "%s/%s", directory,
                  vk35r::emulated::kRefusedNodesFile);
    const int list = open_file(list_path, O_RDONLY | O_CLOEXEC);
    if (list < 0)
        return false;
    char list_text[8192];
    const ssize_t length = read(list, list_text, sizeof list_text - 1);
    close(list);
    if (length <= 0)
        return false;
    list_text[length] = '\0';
    const std::size_t path_length = std::strlen(path);
    for (const char* line = list_text; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        const std::size_t line_length = end ? std::size_t(end - line) : std::strlen(line);
        if (line_length == path_length && std::strncmp(line, path, path_length) == 0)
            return true;
        line += line_length + (end ? 1 : 0);
    }
    return false;
}

int open_unless_refused(OpenFunction next, const char* path, int flags, va_list arguments) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = va_arg(arguments, mode_t);
    if (refused(path, next)) {
        errno = EACCES;
        return -1;
    }
    return next(path, flags, mode);
}

} // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int result = open_unless_refused(next_open(), path, flags, arguments);
    va_end(arguments);
    return result;
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    static const auto next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open64"));
    const int result = open_unless_refused(next, path, flags, arguments);
    va_end(arguments);
    return result;
}

// What a fortified build calls where the flags are not known at compile time (libusb's open).
extern "C" int __open_2(const char* path, int flags) {
    static const auto next =
        reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_NEXT, "__open_2"));
    if (refused(path, next_open())) {
        errno = EACCES;
        return -1;
    }
    return next(path, flags);
}

extern "C" int __open64_2(const char* path, int flags) {
    static const auto next =
        reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_NEXT, "__open64_2"));
    if (refused(path, next_open())) {
        errno = EACCES;
        return -1;
    }
    return next(path, flags);
}

namespace {

// The emulated bus hands libudev's monitor its uevents as udev's daemon rebroadcasts them, so it
// stands in for that daemon: its control socket is there for the processes on the bus, whatever
// the machine that runs the tests has in /run.
bool udev_control(const char* path) {
    return path != nullptr && std::getenv("UMOCKDEV_DIR") != nullptr &&
           std::strcmp(path, "/run/udev/control") == 0;
}

} // namespace

extern "C" int access(const char* path, int mode) {
    using AccessFunction = int (*)(const char*, int);
    static const auto next = reinterpret_cast<AccessFunction>(dlsym(RTLD_NEXT, "access"));
    if (udev_control(path))
        return 0;
    return next(path, mode);
}
