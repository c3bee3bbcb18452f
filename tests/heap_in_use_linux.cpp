#include "heap_in_use.h"

#include <cstdlib>
#include <malloc.h>
#include <string_view>

std::optional<std::size_t> heap_in_use() {
    // A sanitizer's allocator, in glibc's place, leaves glibc's books empty.
    const std::size_t in_use = mallinfo2().uordblks;
    return in_use > 0 ? std::optional(in_use) : std::nullopt;
}

void share_one_heap() {
    mallopt(M_ARENA_MAX, 1);
}

bool heap_in_use_exact() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables &&
           std::string_view(tunables).find("glibc.malloc.tcache_count=0") != std::string_view::npos;
}
