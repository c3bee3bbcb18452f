#include "production_line/unit_loop.h"

#include "production_line/unit_display.h"

#include <QTimer>

namespace vk35r {
namespace {

// How often the units' rows are drawn again on a terminal.
constexpr int kRefreshMs = 100;

} // namespace

UnitLoop::UnitLoop()
    : signals_(std::make_unique<SignalNotifier>()) {}

UnitLoop::~UnitLoop() = default;

void UnitLoop::run(UnitDisplay& display) {
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, &app_, [&display] { display.refresh(); });
    if (display.terminal()) {
        display.refresh();
        refresh.start(kRefreshMs);
    }
    QCoreApplication::exec();
    refresh.stop();
    display.finish();
}

} // namespace vk35r
