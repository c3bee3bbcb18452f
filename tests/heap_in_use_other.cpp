#include "heap_in_use.h"

std::optional<std::size_t> heap_in_use() {
    return std::nullopt;
}

void share_one_heap() {}

bool heap_in_use_exact() {
    return false;
}
