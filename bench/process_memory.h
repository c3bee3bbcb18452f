#pragma once

#include <QString>

#include <cstdint>

namespace vk35r::bench {

// Why this system gives no memory figure the benchmark can trust; empty where it gives them.
// The peak is only meaningful when it can be lowered to what is resident before a run.
QString memory_figures_unavailable();

// Resident memory of this process, in bytes: now and at its peak.
std::int64_t resident_bytes();
std::int64_t peak_resident_bytes();
// Lowers the recorded peak to what is resident now.
void reset_peak_resident();
// Gives the heap's free memory back to the system, so that what stays resident is in use.
void release_free_heap();

} // namespace vk35r::bench
