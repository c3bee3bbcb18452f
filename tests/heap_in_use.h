#pragma once

#include <cstddef>
#include <optional>

// Bytes the C library's allocator has handed out and not yet taken back; nothing where the
// system does not say.
std::optional<std::size_t> heap_in_use();
