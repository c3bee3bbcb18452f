#pragma once

// Readable QCOMPARE failures for what the emulated device records.

#include "protocol_frames.h"
#include "wire_recorder.h"

#include <QByteArray>
#include <QTest>

namespace vk35r::emulated {

inline char* toString(const std::vector<DeviceEvent>& events) {
    QByteArray text;
    for (const DeviceEvent event : events)
        text += QByteArray(text.isEmpty() ? "" : ", ") + name_of(event);
    return qstrdup(text.constData());
}

} // namespace vk35r::emulated

namespace std {

// Byte vectors print as hex; long ones only at their ends.
inline char* toString(const vector<uint8_t>& bytes) {
    constexpr size_t kShown = 24;
    const QByteArray all(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<qsizetype>(bytes.size()));
    QByteArray text = QByteArray::number(static_cast<qulonglong>(bytes.size())) + " bytes: ";
    if (bytes.size() <= 2 * kShown)
        text += all.toHex(' ');
    else
        text += all.first(kShown).toHex(' ') + " ... " + all.last(kShown).toHex(' ');
    return qstrdup(text.constData());
}

} // namespace std
