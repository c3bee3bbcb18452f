#include "heap_in_use.h"

#include <malloc.h>

std::optional<std::size_t> heap_in_use() {
    return mallinfo2().uordblks;
}
