// Lets several threads of a process open and close the nodes of emulated devices at once.
// umockdev's preload notes each descriptor of a served node in a table of its own, without a lock:
// two threads that open nodes at the same moment can take one slot of it, so that one of the two
// descriptors is not known as a served node, and each ioctl on it reaches the plain file under the
// testbed and fails with ENOTTY. A close, which looks the descriptor up in that table and takes it
// out, can likewise meet a slot that another thread is just filling. Preloaded ahead of umockdev's
// library, this shim lets one thread at a time into the opens that fill the table (those of paths
// under /dev/) and into every close.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Recursive, since a close can come from within a wrapped call (an error path of the preload's,
// or a signal handler).
pthread_mutex_t table_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

class TableLock {
public:
    TableLock() { pthread_mutex_lock(&table_mutex); }
    ~TableLock() { pthread_mutex_unlock(&table_mutex); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

// A child made by fork() has only the thread that forked; the lock must not stay with another.
// (A vfork-style child shares the parent's memory and waits for the lock as a thread would.)
[[gnu::constructor]] void keep_lock_across_fork() {
    pthread_atfork([] { pthread_mutex_lock(&table_mutex); },
                   [] { pthread_mutex_unlock(&table_mutex); },
                   [] {
                       pthread_mutexattr_t attributes;
                       pthread_mutexattr_init(&attributes);
                       pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
                       pthread_mutex_init(&table_mutex, &attributes);
                       pthread_mutexattr_destroy(&attributes);
                   });
}

// Only these paths can be served nodes, whose opens fill the table.
bool device_path(const char* path) {
    return path != nullptr && std::strncmp(path, "/dev/", 5) == 0;
}

template <class Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using OpenFunction = int (*)(const char*, int, ...);
using FortifiedOpenFunction = int (*)(const char*, int);
using FopenFunction = FILE* (*)(const char*, const char*);

int open_with(OpenFunction open_file, const char* path, int flags, va_list arguments) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = va_arg(arguments, mode_t);
    if (!device_path(path))
        return open_file(path, flags, mode);
    const TableLock lock;
    return open_file(path, flags, mode);
}

template <class Function, class... Arguments>
auto call_locked_for(const char* path, Function function, Arguments... arguments) {
    if (!device_path(path))
        return function(arguments...);
    const TableLock lock;
    return function(arguments...);
}

} // namespace

extern "C" int open(const char* path, int flags, ...) {
    static const auto next_open = next<OpenFunction>("open");
    va_list arguments;
    va_start(arguments, flags);
    const int result = open_with(next_open, path, flags, arguments);
    va_end(arguments);
    return result;
}

extern "C" int open64(const char* path, int flags, ...) {
    static const auto next_open = next<OpenFunction>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const int result = open_with(next_open, path, flags, arguments);
    va_end(arguments);
    return result;
}

// What a fortified build calls where the flags are not known at compile time (libusb's open).
extern "C" int __open_2(const char* path, int flags) {
    static const auto next_open = next<FortifiedOpenFunction>("__open_2");
    return call_locked_for(path, next_open, path, flags);
}

extern "C" int __open64_2(const char* path, int flags) {
    static const auto next_open = next<FortifiedOpenFunction>("__open64_2");
    return call_locked_for(path, next_open, path, flags);
}

extern "C" FILE* fopen(const char* path, const char* mode) {
    static const auto next_fopen = next<FopenFunction>("fopen");
    return call_locked_for(path, next_fopen, path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode) {
    static const auto next_fopen = next<FopenFunction>("fopen64");
    return call_locked_for(path, next_fopen, path, mode);
}

extern "C" int close(int descriptor) {
    static const auto next_close = next<int (*)(int)>("close");
    const TableLock lock;
    return next_close(descriptor);
}

extern "C" int fclose(FILE* stream) {
    static const auto next_fclose = next<int (*)(FILE*)>("fclose");
    const TableLock lock;
    return next_fclose(stream);
}
