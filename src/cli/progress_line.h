#pragma once

#include "upgrade/write_progress.h"

#include <QString>

namespace vk35r {

// The one line that stands for the "Write Progress" lines on a terminal: a bar, the percentage,
// the bytes sent, the rate and the time left, e.g.
//   [###########-------------------]  37.5%  393240/1048600 bytes  96.0 KiB/s  0:06 left
// `rate` is in bytes per second; zero while it is not known yet.
QString progress_line(WriteProgress progress, double rate);

} // namespace vk35r
