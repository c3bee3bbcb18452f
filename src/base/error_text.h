#pragma once

#include <QString>

#include <exception>

namespace vk35r {

// The text of a failure as the user sees it, for the messages that quote it.
inline QString text_of(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

} // namespace vk35r
