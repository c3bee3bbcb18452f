// Lets every process on one emulated bus hear its uevents. umockdev's preload binds each emulated
// uevent socket to "$UMOCKDEV_DIR/event<descriptor number>", unlinking whatever stood there first.
// Two processes whose sockets have the same number (a parent and the units it starts) then take
// that name from each other: one fails to bind, and libusb fails to start, or it silently stops
// hearing devices come and go. Preloaded ahead of umockdev's library, this lets one process at a
// time bind, then gives the socket a name of its own process, which umockdev's sender still finds
// (it sends to every "event[0-9]*").
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

using BindFunction = int (*)(int, const sockaddr*, socklen_t);

// Closing the descriptor releases the lock.
class DirectoryLock {
public:
    explicit DirectoryLock(const char* directory) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s/netlink-bind.lock", directory);
        descriptor_ = open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (descriptor_ >= 0)
            flock(descriptor_, LOCK_EX);
    }
    ~DirectoryLock() {
        if (descriptor_ >= 0)
            close(descriptor_);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int descriptor_ = -1;
};

} // namespace

extern "C" int bind(int socket, const sockaddr* address, socklen_t length) {
    static const auto next = reinterpret_cast<BindFunction>(dlsym(RTLD_NEXT, "bind"));
    const char* directory = std::getenv("UMOCKDEV_DIR");
    if (address == nullptr || address->sa_family != AF_NETLINK || directory == nullptr)
        return next(socket, address, length);
    const DirectoryLock lock(directory);
    const int result = next(socket, address, length);
    const int bind_error = errno;
    if (result == 0) {
        char shared_name[4096];
        char own_name[4096];
        std::snprintf(shared_name, sizeof shared_name, "%s/event%d", directory, socket);
        std::snprintf(own_name, sizeof own_name, "%s/event%d.%d", directory, socket, getpid());
        // Fails harmlessly for a netlink socket that umockdev does not emulate.
        std::rename(shared_name, own_name);
    }
    errno = bind_error;
    return result;
}
