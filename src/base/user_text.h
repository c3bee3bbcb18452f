#pragma once

#include <QString>

#include <exception>

namespace vk35r {

// The translation hook every user-visible text passes through. No catalog is loaded, so it
// returns the text unchanged; it marks the texts a translation would cover.
inline QString _(const QString& text) {
    return text;
}

// The text of a failure as the user sees it, for the messages that quote it.
inline QString text_of(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

} // namespace vk35r
