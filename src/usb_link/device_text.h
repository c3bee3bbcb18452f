#pragma once

#include "usb_link/device_ids.h"
#include "usb_link/usb_layer.h"

#include <QByteArrayView>
#include <QJsonDocument>
#include <QString>

#include <vector>

namespace vk35r {

// Text a device gave (its serial, product or manufacturer string) as people are shown it: every
// control character (C0, DEL and C1) and every byte that is not part of valid UTF-8 is written as
// an escape of its value ("\x1b"), so that a device's text never moves a terminal's cursor, never
// breaks a line and is never taken for another line. Anything else is shown as it is, whole.
QString shown_text(QByteArrayView bytes);
// The same for text already decoded: its control characters escaped.
QString shown_text(const QString& text);
// The same for each line of a text of several: its line feeds kept, every other control
// character escaped.
QString shown_lines(const QString& text);

// A JSON document on one line, compact, as a terminal may show it: DEL and the C1 controls, which
// JSON lets stand in a string, written as \u escapes like the C0 controls, so that the text reads
// back the same and shows no control character.
QByteArray json_line(const QJsonDocument& document);

// The attached target devices sorted by bus and address, as every listing shows them.
std::vector<ListedDevice> sorted_devices(UsbLayer& usb);
void sort_by_place(std::vector<ListedDevice>& devices);

// "001:002 port 1-1 VK35R (serial EMU001002)": one device as a line of --list shows it, with
// what the device could not tell left out.
QString device_text(const ListedDevice& device);

// "001:002 port 1-1 serial EMU001002": a unit as every line about its run names it, "-" for a
// port or serial that is not known.
QString unit_words(const ListedDevice& device);

} // namespace vk35r
