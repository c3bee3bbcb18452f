#pragma once

// What every fuzz target checks besides the sanitizers: a property that does not hold stops the
// run as a crash would, so that libFuzzer keeps the input that broke it.

#include "usb_link/device_text.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vk35r::fuzz {

[[noreturn]] inline void broken(const char* property, const QString& seen) {
    // Escaped, so that what broke the property cannot garble the report of it.
    std::fprintf(stderr, "Property broken: %s\nSeen: %s\n", property,
                 shown_text(seen).toUtf8().constData());
    std::abort();
}

inline void require(bool holds, const char* property, const QString& seen = {}) {
    if (!holds)
        broken(property, seen);
}

// Whether `text` holds a C0 control, DEL or a C1 control: what moves a terminal's cursor, breaks
// a line or starts an escape sequence. Line feeds are allowed where `line_feeds` says so.
inline bool has_control(const QString& text, bool line_feeds = false) {
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (line_feeds && code == u'\n')
            continue;
        if (code < 0x20 || (code >= 0x7f && code < 0xa0))
            return true;
    }
    return false;
}

// Text people read: no control character (line feeds only where allowed), and whole UTF-16, so
// that it encodes to the terminal as it stands.
inline void require_readable(const QString& text, const char* property, bool line_feeds = false) {
    require(!has_control(text, line_feeds) && text.isValidUtf16(), property, text);
}

// The input cut into fields at `separator`, as many as it holds up to `most` (the last one takes
// the rest).
inline std::vector<QByteArray> fields(const std::uint8_t* data, std::size_t size, char separator,
                                      std::size_t most) {
    std::vector<QByteArray> cut;
    const QByteArray whole(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    qsizetype start = 0;
    while (cut.size() + 1 < most) {
        const qsizetype end = whole.indexOf(separator, start);
        if (end < 0)
            break;
        cut.push_back(whole.sliced(start, end - start));
        start = end + 1;
    }
    cut.push_back(whole.sliced(start));
    return cut;
}

inline std::string bytes_of(const QByteArray& field) {
    return field.toStdString();
}

} // namespace vk35r::fuzz
