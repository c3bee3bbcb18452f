#pragma once

#include <cstddef>
#include <optional>

// Bytes the C library's allocator has handed out and not yet taken back; nothing where the
// system does not say, or another allocator (a sanitizer's) stands in for it.
std::optional<std::size_t> heap_in_use();

// From now on every thread allocates from the same heap: the allocator would otherwise give a
// heap of its own to each thread beyond the most that ever ran at once, and heap_in_use() would
// count their books, however little the threads hold.
void share_one_heap();

// Whether heap_in_use() counts only the blocks the program holds. glibc keeps blocks that each
// thread frees for its next allocations, counted as in use; they fill as a long run frees blocks
// of sizes new to it, unless GLIBC_TUNABLES holds glibc.malloc.tcache_count=0.
bool heap_in_use_exact();
