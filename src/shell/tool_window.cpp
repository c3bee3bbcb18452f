// The controller's window: the widgets it builds in its root, and what the window's close ends.
// Only the window needs Qt Widgets; the rest of the controller is built without them.

#include "shell/usb_updater_tool.h"

#include "base/user_text.h"
#include "shell/accessibility.h"
#include "shell/dialogs.h"
#include "shell/log_view.h"
#include "shell/native_style.h"
#include "shell/ui_thread.h"
#include "shell/window_view.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

namespace vk35r {
namespace {

constexpr int kFramePadding = 10;
constexpr int kPathEntryChars = 50;
// Room beside the characters of the path entry for its frame and inner margins on either side.
constexpr int kPathEntryFrame = 10;
constexpr int kProgressLength = 500;
constexpr int kScrollbarWidth = 15;
constexpr auto kLogBackground = "#030410";

// Wraps a region in its outer margins and adds it to the window's column.
void add_region(QVBoxLayout* column, QWidget* region, const QMargins& margins,
                Qt::Alignment alignment = {}, int stretch = 0) {
    auto* slot = new QVBoxLayout;
    slot->setContentsMargins(margins);
    slot->addWidget(region, 0, alignment);
    column->addLayout(slot, stretch);
}

QGroupBox* labelled_frame(const QString& title, QLayout* contents) {
    auto* frame = new QGroupBox(title);
    contents->setContentsMargins(kFramePadding, kFramePadding, kFramePadding, kFramePadding);
    frame->setLayout(contents);
    return frame;
}

// Closes the controller's hand-over to the window as the window closes, so that a worker still
// running is let go instead of waiting for widgets that are going away.
class CloseWatch : public QObject {
public:
    CloseWatch(QObject* window, UiThread& ui, QObject* owner)
        : QObject(owner)
        , window_(window)
        , ui_(ui) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Close)
            ui_.close();
        return QObject::eventFilter(watched, event);
    }

private:
    QObject* const window_;
    UiThread& ui_;
};

} // namespace

USBUpdaterTool::USBUpdaterTool(QMainWindow* root, UsbLayer& usb, Dialogs& dialogs)
    // Widgets are touched on the UI thread only.
    : USBUpdaterTool(root, std::make_unique<WindowView>(*this, dialogs), nullptr, usb,
                     UiThread::Calls::on_ui_thread) {
    setParent(root);
    root->setWindowTitle(_(QStringLiteral("VK35R Firmware Upgrade Tool V1.0.0")));
    _configure_macos_settings();
    new CloseWatch(root, *ui_, this);
    setup_ui();
}

void USBUpdaterTool::_configure_macos_settings() {
    scaling_factor = 2.0;
    QFont font = QApplication::font();
    if (font.pointSizeF() > 0) {
        font.setPixelSize(qRound(font.pointSizeF() * scaling_factor));
        QApplication::setFont(font);
        // The window exists already, and before the event loop runs Qt does not pass a new
        // application font on to existing widgets.
        root->setFont(font);
    }
    if (switches_to_macos_style(QGuiApplication::platformName(), QStyleFactory::keys(),
                                QApplication::style()->name()))
        QApplication::setStyle(kMacosStyle);
}

void USBUpdaterTool::setup_ui() {
    prepare_accessibility();
    auto* central = new QWidget;
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QMargins frame_margins(10, 5, 10, 5);

    device_status = new QLabel(_(QStringLiteral("Waiting to detect device...")));
    QFont status_font(QStringLiteral("Helvetica"));
    status_font.setPixelSize(qRound(11 * scaling_factor));
    device_status->setFont(status_font);
    auto* status_row = new QHBoxLayout;
    status_row->addWidget(device_status, 0, Qt::AlignLeft);
    status_row->addStretch(1);
    status_frame = labelled_frame(_(QStringLiteral("Device status")), status_row);
    add_region(column, status_frame, frame_margins);

    file_path = new QLineEdit;
    file_path->setReadOnly(true);
    const QMargins text_margins = file_path->textMargins();
    file_path->setFixedWidth(file_path->fontMetrics().horizontalAdvance(QLatin1Char('0')) *
                                 kPathEntryChars +
                             text_margins.left() + text_margins.right() + 2 * kPathEntryFrame);
    browse_btn = new QPushButton(_(QStringLiteral("Browse...")));
    auto* file_row = new QHBoxLayout;
    file_row->setSpacing(5);
    file_row->addWidget(file_path);
    file_row->addWidget(browse_btn);
    file_row->addStretch(1);
    file_frame = labelled_frame(_(QStringLiteral("Firmware File")), file_row);
    add_region(column, file_frame, frame_margins);

    log_text = new LogView;
    QPalette colours = log_text->palette();
    colours.setColor(QPalette::Base, QColor(kLogBackground));
    colours.setColor(QPalette::Text, Qt::white);
    log_text->setPalette(colours);
    log_scrollbar = new LogScrollBar(QColor(kLogBackground), kScrollbarWidth);
    QScrollBar* inner = log_text->verticalScrollBar();
    const auto follow_log = [this, inner] {
        log_scrollbar->setRange(inner->minimum(), inner->maximum());
        log_scrollbar->setPageStep(inner->pageStep());
        log_scrollbar->setValue(inner->value());
    };
    connect(inner, &QScrollBar::rangeChanged, log_scrollbar, follow_log);
    connect(log_text, &LogView::scrolling_settled, log_scrollbar, follow_log);
    connect(inner, &QScrollBar::valueChanged, log_scrollbar, &QScrollBar::setValue);
    connect(log_scrollbar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    follow_log();
    auto* log_inner = new QFrame;
    auto* log_row = new QHBoxLayout(log_inner);
    log_row->setContentsMargins(0, 0, 0, 0);
    log_row->setSpacing(0);
    log_row->addWidget(log_text, 1);
    log_row->addWidget(log_scrollbar);
    auto* log_column = new QVBoxLayout;
    log_column->addWidget(log_inner);
    log_frame = labelled_frame(_(QStringLiteral("Operation Log")), log_column);
    add_region(column, log_frame, frame_margins, {}, 1);

    button_frame = new QFrame;
    auto* buttons = new QHBoxLayout(button_frame);
    buttons->setContentsMargins(5, 0, 5, 0);
    buttons->setSpacing(10);
    detect_btn = new QPushButton(_(QStringLiteral("Detect Device")));
    upgrade_btn = new QPushButton(_(QStringLiteral("Start Upgrade")));
    upgrade_btn->setEnabled(false);
    buttons->addWidget(detect_btn);
    buttons->addWidget(upgrade_btn);
    add_region(column, button_frame, QMargins(0, 10, 0, 10), Qt::AlignHCenter);

    progress = new QProgressBar;
    progress->setOrientation(Qt::Horizontal);
    progress->setFixedWidth(kProgressLength);
    progress->setTextVisible(false);
    progress->setRange(0, 100);
    progress->setValue(0);
    add_region(column, progress, QMargins(0, 5, 0, 5), Qt::AlignHCenter);

    root->setCentralWidget(central);
    // The natural size of the contents, which the platform would otherwise cap on small screens.
    root->resize(root->sizeHint());

    connect(browse_btn, &QPushButton::clicked, this, &USBUpdaterTool::select_firmware_file);
    connect(detect_btn, &QPushButton::clicked, this, &USBUpdaterTool::detect_device);
    connect(upgrade_btn, &QPushButton::clicked, this, &USBUpdaterTool::start_upgrade);

    make_accessible(*this);
    detect_device();
}

} // namespace vk35r
