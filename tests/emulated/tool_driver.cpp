// Drives the built tool from inside its own process, the way a user would, for the tests of the
// executable and for showing the demo. It is a library loaded with
//   emulated-device-run --preload=libvk35r_tool_driver.so -- vk35r-upgrade
// and starts when the tool constructs its QApplication; the tool itself knows nothing of it.
//
// VK35R_DRIVER_PLAN lists the steps, separated by commas; each waits until it can be done:
//   status    the main window is shown: prints "status: <the device status text>"
//   platform  prints "platform: <the name of the window system's plugin>"
//   browse    presses Browse... and picks the file VK35R_DRIVER_IMAGE in the file dialog
//   start     presses Start Upgrade once it is enabled
//   mid-data  the log's last line is a write progress inside the data frame: prints
//             "mid-run: <that line>"
//   box       a message box is shown: prints "box: <title>: <text>" and presses its OK
//   box-seen  a message box is shown: prints "box-seen <local time, ms>: <title>: <text>" and
//             leaves it up, so that a screen reader's speech can be timed against it
//   wait-N    waits N seconds
//   ended     the run's final detection has logged its line after "Firmware upgrade completed!"
//   log       prints every line of the operation log as "log: <line>"
//   close     prints "closing" and closes the main window
// After the last step the tool is left as it is. Without a plan the library drives nothing.
//
// VK35R_DRIVER_APPLICATIONS names a file to which every process of the tool that loads the
// library (the units of --all and of the station too) appends the class of the application
// object it constructs, one a line: a command-line run makes the toolkit's core alone, which
// cannot make a widget.

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTime>
#include <QTimer>

#include <cstdio>

namespace {

// The first two frames carry 12 bytes each; the data frame follows them.
constexpr qint64 kHeaderFramesSize = 24;
constexpr int kPollMs = 5;

class ToolDriver : public QObject {
public:
    ToolDriver(QStringList steps, QString image, QObject* parent)
        : QObject(parent)
        , steps_(std::move(steps))
        , image_(std::move(image)) {
        connect(&timer_, &QTimer::timeout, this, &ToolDriver::poll);
        timer_.start(kPollMs);
    }

private:
    // The timer goes on firing inside the nested event loops of modal dialogs, as long as no
    // step blocks: buttons that open a dialog are pressed through the event queue.
    void poll() {
        while (!steps_.isEmpty() && step_done(steps_.front())) {
            steps_.removeFirst();
            browse_pressed_ = false;
            waiting_.invalidate();
        }
        if (steps_.isEmpty())
            timer_.stop();
    }

    bool step_done(const QString& step) {
        QMainWindow* window = main_window();
        if (!window)
            return false;
        if (step == QLatin1String("status")) {
            say(QStringLiteral("status: ") + in_group<QLabel>(window, "Device status")->text());
            return true;
        }
        if (step == QLatin1String("platform")) {
            say(QStringLiteral("platform: ") + QGuiApplication::platformName());
            return true;
        }
        if (step == QLatin1String("browse"))
            return browse(window);
        if (step == QLatin1String("start")) {
            QPushButton* start = button(window, "Start Upgrade");
            if (!start->isEnabled())
                return false;
            QTimer::singleShot(0, start, &QPushButton::click);
            return true;
        }
        if (step == QLatin1String("mid-data"))
            return in_data_frame(window);
        if (step == QLatin1String("box"))
            return answer_box();
        if (step == QLatin1String("box-seen"))
            return see_box();
        if (step.startsWith(QLatin1String("wait-"))) {
            if (!waiting_.isValid())
                waiting_.start();
            return waiting_.elapsed() >= step.mid(5).toLongLong() * 1000;
        }
        if (step == QLatin1String("ended")) {
            const QString log = in_group<QPlainTextEdit>(window, "Operation Log")->toPlainText();
            const qsizetype completed =
                log.lastIndexOf(QStringLiteral("Firmware upgrade completed!"));
            return completed >= 0 && log.indexOf(QStringLiteral("] Target device"), completed) >= 0;
        }
        if (step == QLatin1String("log")) {
            const QStringList lines = in_group<QPlainTextEdit>(window, "Operation Log")
                                          ->toPlainText()
                                          .split('\n', Qt::SkipEmptyParts);
            for (const QString& line : lines)
                say(QStringLiteral("log: ") + line);
            return true;
        }
        if (step == QLatin1String("close")) {
            say(QStringLiteral("closing"));
            window->close();
            return true;
        }
        say(QStringLiteral("driver: unknown step ") + step);
        return true;
    }

    bool browse(QMainWindow* window) {
        if (!browse_pressed_) {
            QTimer::singleShot(0, button(window, "Browse..."), &QPushButton::click);
            browse_pressed_ = true;
            return false;
        }
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return false;
        dialog->selectFile(image_);
        // Through QDialog, where accept() is public; the file dialog checks the file as on OK.
        static_cast<QDialog*>(dialog)->accept();
        return true;
    }

    bool in_data_frame(QMainWindow* window) {
        static const QRegularExpression progress(QStringLiteral("Write Progress: (\\d+)/(\\d+)"));
        // Each line ends with a line break, after which the document holds an empty block.
        QTextBlock block =
            in_group<QPlainTextEdit>(window, "Operation Log")->document()->lastBlock();
        while (block.isValid() && block.text().isEmpty())
            block = block.previous();
        const QString last_line = block.text();
        const QRegularExpressionMatch match = progress.match(last_line);
        if (!match.hasMatch())
            return false;
        const qint64 sent = match.captured(1).toLongLong();
        if (sent <= kHeaderFramesSize || sent >= match.captured(2).toLongLong())
            return false;
        say(QStringLiteral("mid-run: ") + last_line);
        return true;
    }

    bool answer_box() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return false;
        say(QStringLiteral("box: %1: %2").arg(box->windowTitle(), box->text()));
        box->button(QMessageBox::Ok)->click();
        return true;
    }

    bool see_box() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return false;
        say(QStringLiteral("box-seen %1: %2: %3")
                .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")),
                     box->windowTitle(), box->text()));
        return true;
    }

    static QMainWindow* main_window() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<QMainWindow*>(widget);
            if (window && window->isVisible())
                return window;
        }
        return nullptr;
    }

    // The widgets the steps use are always there; a missing one is a fault of the window.
    template <class Widget> static Widget* in_group(QWidget* window, const char* title) {
        for (QGroupBox* group : window->findChildren<QGroupBox*>()) {
            if (group->title() == QLatin1String(title))
                if (auto* widget = group->findChild<Widget*>())
                    return widget;
        }
        qFatal("driver: no widget in the group box \"%s\"", title);
    }

    static QPushButton* button(QWidget* window, const char* text) {
        for (QPushButton* candidate : window->findChildren<QPushButton*>()) {
            if (candidate->text() == QLatin1String(text))
                return candidate;
        }
        qFatal("driver: no button \"%s\"", text);
    }

    // The tool may end with _Exit, which leaves buffered output unwritten.
    static void say(const QString& line) {
        std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
        std::fflush(stdout);
    }

    QTimer timer_;
    QStringList steps_;
    const QString image_;
    bool browse_pressed_ = false;
    QElapsedTimer waiting_;
};

void note_application() {
    const QString path = qEnvironmentVariable("VK35R_DRIVER_APPLICATIONS");
    if (path.isEmpty())
        return;
    // One write to a file opened for appending: the lines of processes at work at once stay whole.
    QFile file(path);
    if (file.open(QIODevice::Append | QIODevice::Unbuffered))
        file.write(QByteArray(QCoreApplication::instance()->metaObject()->className()) + '\n');
}

void start_driver() {
    note_application();
    const QString plan = qEnvironmentVariable("VK35R_DRIVER_PLAN");
    if (plan.isEmpty())
        return;
    new ToolDriver(plan.split(QLatin1Char(','), Qt::SkipEmptyParts),
                   qEnvironmentVariable("VK35R_DRIVER_IMAGE"), QCoreApplication::instance());
}

} // namespace

// Runs inside the constructor of each application object, before the tool builds its window.
Q_COREAPP_STARTUP_FUNCTION(start_driver)
