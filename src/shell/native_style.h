#pragma once

#include <QString>
#include <QStringList>

namespace vk35r {

// The native macOS style, as the toolkit names it.
inline const QString kMacosStyle = QStringLiteral("macOS");

// Whether the window switches to the native macOS style: only on macOS's own window system
// ("cocoa"), where the toolkit has the style (`styles`) and does not use it yet. On any other
// platform, such as the offscreen one of the command line and the tests, the style would draw
// without AppKit running.
inline bool switches_to_macos_style(const QString& platform_name, const QStringList& styles,
                                    const QString& current_style) {
    return platform_name == QLatin1String("cocoa") &&
           styles.contains(kMacosStyle, Qt::CaseInsensitive) &&
           current_style.compare(kMacosStyle, Qt::CaseInsensitive) != 0;
}

} // namespace vk35r
