#pragma once

#include <QString>

namespace vk35r {

// The translation hook every user-visible text passes through. No catalog is loaded, so it
// returns the text unchanged; it marks the texts a translation would cover.
inline QString _(const QString& text) {
    return text;
}

} // namespace vk35r
