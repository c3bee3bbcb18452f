#include "process_memory.h"

namespace vk35r::bench {

QString memory_figures_unavailable() {
    return QStringLiteral("this system cannot lower a process's recorded peak of resident memory");
}

std::int64_t resident_bytes() {
    return 0;
}

std::int64_t peak_resident_bytes() {
    return 0;
}

void reset_peak_resident() {}

void release_free_heap() {}

} // namespace vk35r::bench
