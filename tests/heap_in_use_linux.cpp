#include "heap_in_use.h"

#include <cstdlib>
#include <malloc.h>
#include <string_view>

std::optional<std::size_t> heap_in_use() {
    return mallinfo2().uordblks;
}

void share_one_heap() {
    mallopt(M_ARENA_MAX, 1);
}

bool heap_in_use_exact() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables &&
           std::string_view(tunables).find("glibc.malloc.tcache_count=0") != std::string_view::npos;
}
