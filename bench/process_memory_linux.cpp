#include "process_memory.h"

#include <malloc.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace vk35r::bench {
namespace {

std::int64_t status_field_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ':', 0) == 0)
            return std::stoll(line.substr(field.size() + 1)) * 1024;
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

} // namespace

QString memory_figures_unavailable() {
    return {};
}

std::int64_t resident_bytes() {
    return status_field_bytes("VmRSS");
}

std::int64_t peak_resident_bytes() {
    return status_field_bytes("VmHWM");
}

void reset_peak_resident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void release_free_heap() {
    malloc_trim(0);
}

} // namespace vk35r::bench
