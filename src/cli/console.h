#pragma once

#include <QString>

#include <cstdio>

namespace vk35r {

// Writes `text` to `stream` in the local encoding and flushes it, so that lines reach a pipe
// as they happen.
void print(std::FILE* stream, const QString& text);

// The command line's own error: "vk35r-upgrade: text" on standard error.
void print_error(const QString& text);

} // namespace vk35r
