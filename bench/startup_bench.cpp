// One start-up, measured by the driver from just before it spawned this process: the tool as the
// program's entry builds it, or a bare window with the same kinds of widgets.

#include "bench_util.h"

#include "shell/dialogs.h"
#include "shell/usb_updater_tool.h"
#include "usb_link/libusb_layer.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vk35r::bench {
namespace {

// Reports the moment the window's first expose has been handled, which is when its first frame
// has been painted and handed to the window system, and ends the process at once.
class FirstFrame : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed())
            QMetaObject::invokeMethod(
                this,
                [] {
                    QJsonObject result;
                    result[QStringLiteral("first_frame_ns")] = static_cast<double>(now_ns());
                    report(result);
                    std::_Exit(0);
                },
                Qt::QueuedConnection);
        return false;
    }
};

void build_bare_window(QMainWindow& window) {
    auto* central = new QWidget;
    auto* column = new QVBoxLayout(central);
    const auto framed = [&](const QString& title, QLayout* contents) {
        auto* frame = new QGroupBox(title);
        frame->setLayout(contents);
        column->addWidget(frame);
    };
    auto* status = new QHBoxLayout;
    status->addWidget(new QLabel(QStringLiteral("Waiting to detect device...")));
    framed(QStringLiteral("Device status"), status);
    auto* file = new QHBoxLayout;
    file->addWidget(new QLineEdit);
    file->addWidget(new QPushButton(QStringLiteral("Browse...")));
    framed(QStringLiteral("Firmware File"), file);
    auto* log = new QHBoxLayout;
    log->addWidget(new QPlainTextEdit);
    log->addWidget(new QScrollBar(Qt::Vertical));
    framed(QStringLiteral("Operation Log"), log);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new QPushButton(QStringLiteral("Detect Device")));
    buttons->addWidget(new QPushButton(QStringLiteral("Start Upgrade")));
    column->addLayout(buttons);
    column->addWidget(new QProgressBar);
    window.setCentralWidget(central);
}

} // namespace

// startup tool|bare
int startup_mode(int argc, char** argv) {
    if (argc != 3)
        throw std::runtime_error("usage: startup tool|bare");
    const bool tool = std::string(argv[2]) == "tool";
    QApplication app(argc, argv);
    LibusbLayer usb;
    QtDialogs dialogs;
    QMainWindow window;
    FirstFrame first_frame;
    if (tool) {
        const QIcon icon(QStringLiteral("app.ico"));
        if (!icon.availableSizes().isEmpty())
            window.setWindowIcon(icon);
        new USBUpdaterTool(&window, usb, dialogs);
    } else {
        build_bare_window(window);
    }
    window.show();
    window.windowHandle()->installEventFilter(&first_frame);
    return QApplication::exec();
}

} // namespace vk35r::bench
