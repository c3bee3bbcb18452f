#pragma once

#include <QtGlobal>

namespace vk35r {

// How far a run's writing has come: the bytes the device accepted of the run's total.
struct WriteProgress {
    qint64 sent = 0;
    qint64 total = 0;
};

} // namespace vk35r
