#include "shell/ui_thread.h"

#include <QCoreApplication>

namespace vk35r {

void UiThread::serve_pending_calls() {
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

} // namespace vk35r
