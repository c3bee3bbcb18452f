// Built where the emulated device is not: the run against the paced device reports itself as
// skipped.

#include "bench_util.h"

#include <QJsonObject>

namespace vk35r::bench {

int wire_mode(int, char**) {
    QJsonObject result;
    result[QStringLiteral("skipped")] = true;
    result[QStringLiteral("skipped_why")] = QStringLiteral("built without the emulated device");
    report(result);
    return 0;
}

} // namespace vk35r::bench
