#include "cli/progress_line.h"

#include <algorithm>
#include <cmath>

namespace vk35r {
namespace {

constexpr int kBarWidth = 30;
constexpr double kKibibyte = 1024.0;

QString rate_text(double rate) {
    if (rate <= 0)
        return QStringLiteral("-- KiB/s");
    if (rate >= kKibibyte * kKibibyte)
        return QStringLiteral("%1 MiB/s").arg(rate / kKibibyte / kKibibyte, 0, 'f', 1);
    return QStringLiteral("%1 KiB/s").arg(rate / kKibibyte, 0, 'f', 1);
}

QString time_left_text(WriteProgress progress, double rate) {
    if (rate <= 0)
        return QStringLiteral("--:-- left");
    const auto seconds = static_cast<qint64>(
        std::ceil(static_cast<double>(std::max<qint64>(progress.total - progress.sent, 0)) / rate));
    return QStringLiteral("%1:%2 left")
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

QString progress_line(WriteProgress progress, double rate) {
    const double fraction =
        progress.total > 0
            ? std::clamp(static_cast<double>(progress.sent) / static_cast<double>(progress.total),
                         0.0, 1.0)
            : 0.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    return QStringLiteral("[%1%2] %3%  %4/%5 bytes  %6  %7")
        .arg(QString(filled, QLatin1Char('#')), QString(kBarWidth - filled, QLatin1Char('-')))
        .arg(fraction * 100.0, 5, 'f', 1)
        .arg(progress.sent)
        .arg(progress.total)
        .arg(rate_text(rate), time_left_text(progress, rate));
}

} // namespace vk35r
