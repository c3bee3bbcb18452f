#include "preload.h"

#include <link.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vk35r::emulated {
namespace {

constexpr unsigned long kTimerSlackNanoseconds = 1;

bool preload_loaded() {
    return dl_iterate_phdr(
               [](dl_phdr_info* info, std::size_t, void*) {
                   return info->dlpi_name && std::strstr(info->dlpi_name, "libumockdev-preload")
                              ? 1
                              : 0;
               },
               nullptr) != 0;
}

std::string with_entry(const char* variable, const std::string& entry, char separator) {
    const char* current = std::getenv(variable);
    if (!current || !*current)
        return entry;
    if (std::strstr(current, entry.c_str()))
        return current;
    return entry + separator + current;
}

// Puts the preload first in LD_PRELOAD, behind only the shims that let several threads open its
// nodes at once (descriptor_table_shim.cpp), let several processes share the bus's uevents
// (netlink_bind_shim.cpp) and refuse nodes (access_shim.cpp). AddressSanitizer insists on being
// loaded first unless told not to check.
void prepare_environment() {
    setenv("LD_PRELOAD", with_entry("LD_PRELOAD", VK35R_UMOCKDEV_PRELOAD, ':').c_str(), 1);
    setenv("LD_PRELOAD", with_entry("LD_PRELOAD", VK35R_DESCRIPTOR_SHIM, ':').c_str(), 1);
    setenv("LD_PRELOAD", with_entry("LD_PRELOAD", VK35R_NETLINK_SHIM, ':').c_str(), 1);
    setenv("LD_PRELOAD", with_entry("LD_PRELOAD", VK35R_ACCESS_SHIM, ':').c_str(), 1);
    setenv("ASAN_OPTIONS", with_entry("ASAN_OPTIONS", "verify_asan_link_order=0", ':').c_str(), 1);
    use_fine_timer_slack();
}

} // namespace

void use_fine_timer_slack() {
    prctl(PR_SET_TIMERSLACK, kTimerSlackNanoseconds);
}

bool run_under_preload(char** argv) {
    if (preload_loaded()) {
        use_fine_timer_slack();
        return true;
    }
    if (access(VK35R_UMOCKDEV_PRELOAD, R_OK) != 0)
        return false;
    prepare_environment();
    execv("/proc/self/exe", argv);
    return false;
}

pid_t spawn_under_preload(const std::vector<std::string>& argv, const std::string& also_preload) {
    if (argv.empty())
        return -1;
    std::vector<char*> arguments;
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    prepare_environment();
    if (!also_preload.empty())
        setenv("LD_PRELOAD", (std::getenv("LD_PRELOAD") + (':' + also_preload)).c_str(), 1);
    // Only async-signal-safe calls between fork and exec: everything is prepared above.
    const pid_t child = fork();
    if (child == 0) {
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    return child;
}

} // namespace vk35r::emulated
