// Built where the emulated device is not: the runs against the emulated device report
// themselves as skipped.

#include "bench_util.h"

#include <QJsonObject>

namespace vk35r::bench {

namespace {

int skipped() {
    QJsonObject result;
    result[QStringLiteral("skipped")] = true;
    result[QStringLiteral("skipped_why")] = QStringLiteral("built without the emulated device");
    report(result);
    return 0;
}

} // namespace

int wire_mode(int, char**) {
    return skipped();
}

int line_emulated_mode(int, char**) {
    return skipped();
}

int line_unit_usb_mode(int, char**) {
    return skipped();
}

int headless_mode(int, char**) {
    return skipped();
}

} // namespace vk35r::bench
