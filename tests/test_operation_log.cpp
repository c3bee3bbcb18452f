#include "tool_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QHash>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTime>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace vk35r;
using namespace vk35r::testing;

namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// Whether a clock reading truncated to seconds lies between two readings, across midnight too.
bool stamp_between(const QTime& stamp, const QTime& before, const QTime& after) {
    const QTime floor_before(before.hour(), before.minute(), before.second());
    if (floor_before <= after)
        return floor_before <= stamp && stamp <= after;
    return stamp >= floor_before || stamp <= after;
}

// Whether the end of the log's last line is inside the visible part of the view.
bool end_visible(const LogView* log) {
    QTextCursor end(log->document());
    end.movePosition(QTextCursor::End);
    end.movePosition(QTextCursor::PreviousCharacter);
    return log->viewport()->rect().contains(log->cursorRect(end));
}

// Where what the window last flushed differs from a fresh full redraw of it, as a text naming
// the bounding box of the differing pixels; empty when they are the same.
QString flushed_differs_from_redraw(QWidget* window) {
    const QImage flushed = window->screen()
                               ->grabWindow(window->winId())
                               .toImage()
                               .convertToFormat(QImage::Format_RGB32);
    const QImage redrawn = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (flushed.size() != redrawn.size())
        return QStringLiteral("flushed %1x%2, redrawn %3x%4")
            .arg(flushed.width())
            .arg(flushed.height())
            .arg(redrawn.width())
            .arg(redrawn.height());
    QRect differing;
    for (int y = 0; y < flushed.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(flushed.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(redrawn.constScanLine(y));
        for (int x = 0; x < flushed.width(); ++x)
            if (a[x] != b[x])
                differing |= QRect(x, y, 1, 1);
    }
    if (differing.isNull())
        return {};
    return QStringLiteral("pixels differ in %1,%2 %3x%4")
        .arg(differing.x())
        .arg(differing.y())
        .arg(differing.width())
        .arg(differing.height());
}

} // namespace

class OperationLogTest : public QObject {
    Q_OBJECT

private slots:
    void line_format_data();
    void line_format();
    void appends_at_end_whatever_the_user_selected();
    void user_cannot_edit();
    void newest_line_shown_after_scrolling_up();
    void line_drawn_before_returning();
    void screen_equals_full_redraw_data();
    void screen_equals_full_redraw();
    void lines_from_other_threads_whole_and_in_order();
};

void OperationLogTest::line_format_data() {
    QTest::addColumn<QString>("message");
    QTest::newRow("plain") << "Target device detected successfully";
    QTest::newRow("begins with a line break") << "\nRetrying chunk 3";
    QTest::newRow("empty") << "";
    QTest::newRow("non-ASCII") << QStringLiteral("Datei \u00fcberpr\u00fcft \u2713");
}

void OperationLogTest::line_format() {
    QFETCH(QString, message);
    ToolFixture fixture;
    const QString earlier = fixture.tool->log_text->toPlainText();

    const QTime before = QTime::currentTime();
    fixture.tool->log_message(message);
    const QTime after = QTime::currentTime();

    const QString text = fixture.tool->log_text->toPlainText();
    QVERIFY(text.startsWith(earlier));
    const QString added = text.mid(earlier.size());
    static const QRegularExpression form(QStringLiteral("^\\[(\\d\\d:\\d\\d:\\d\\d)\\] "));
    const QRegularExpressionMatch stamp = form.match(added);
    QVERIFY2(stamp.hasMatch(), qPrintable(added));
    QCOMPARE(added.mid(stamp.capturedLength()), message + QLatin1Char('\n'));
    const QTime logged = QTime::fromString(stamp.captured(1), QStringLiteral("HH:mm:ss"));
    QVERIFY(logged.isValid());
    QVERIFY2(stamp_between(logged, before, after),
             qPrintable(stamp.captured(1) + QLatin1String(" not between ") +
                        before.toString(Qt::ISODateWithMs) + QLatin1String(" and ") +
                        after.toString(Qt::ISODateWithMs)));
}

void OperationLogTest::appends_at_end_whatever_the_user_selected() {
    ToolFixture fixture;
    LogView* log = fixture.tool->log_text;
    fixture.tool->log_message(QStringLiteral("second"));

    // All of the log selected, then the cursor placed at its start.
    log->selectAll();
    fixture.tool->log_message(QStringLiteral("third"));
    log->moveCursor(QTextCursor::Start);
    fixture.tool->log_message(QStringLiteral("fourth"));

    QCOMPARE(
        fixture.log_lines(),
        QStringList({QStringLiteral("Target device detected successfully"),
                     QStringLiteral("second"), QStringLiteral("third"), QStringLiteral("fourth")}));
}

void OperationLogTest::user_cannot_edit() {
    ToolFixture fixture;
    fixture.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    LogView* log = fixture.tool->log_text;
    // A line appended just before: the log must be read-only again afterwards.
    fixture.tool->log_message(QStringLiteral("last line"));
    const QString text = log->toPlainText();
    QApplication::clipboard()->setText(QStringLiteral("pasted"));

    log->setFocus();
    QTest::keyClicks(log, QStringLiteral("typed"));
    QTest::keyClick(log, Qt::Key_Return);
    QTest::keyClick(log, Qt::Key_Backspace);
    QTest::keyClick(log, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(log, Qt::Key_Backspace);
    QTest::keyClick(log, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(log, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(log, Qt::Key_X, Qt::ControlModifier);
    QTest::keyClick(log, Qt::Key_Delete);
    QTest::keyClicks(log, QStringLiteral("over"));

    QCOMPARE(log->toPlainText(), text);
    QVERIFY(log->isReadOnly());
}

void OperationLogTest::newest_line_shown_after_scrolling_up() {
    ToolFixture fixture;
    fixture.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    LogView* log = fixture.tool->log_text;
    QScrollBar* bar = fixture.tool->log_scrollbar;
    const QString long_line = QStringLiteral("wrapped words ").repeated(20);
    for (int i = 0; i < 30; ++i)
        fixture.tool->log_message(i % 5 == 0 ? long_line : QStringLiteral("line %1").arg(i));
    QVERIFY(end_visible(log));

    const QStringList newest{QStringLiteral("short newest"), long_line + QStringLiteral("end")};
    for (const QString& message : newest) {
        // The user scrolls back to the top, through the log's own scrollbar.
        bar->setValue(0);
        QVERIFY(!end_visible(log));
        fixture.tool->log_message(message);
        QVERIFY2(end_visible(log), qPrintable(message));
        QCOMPARE(bar->value(), bar->maximum());
    }
}

void OperationLogTest::line_drawn_before_returning() {
    ToolFixture fixture;
    fixture.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    PaintCounter counter;
    fixture.tool->log_text->viewport()->installEventFilter(&counter);
    QCoreApplication::processEvents();
    counter.paints = 0;

    // As a long operation on the UI thread would: no event loop runs between the calls.
    fixture.tool->log_message(QStringLiteral("first step"));
    QVERIFY(counter.paints > 0);
    const int after_first = counter.paints;
    fixture.tool->log_message(QStringLiteral("second step"));
    QVERIFY(counter.paints > after_first);
}

void OperationLogTest::screen_equals_full_redraw_data() {
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("scrolled_up");
    QTest::addColumn<int>("resize_after");

    QStringList plain;
    for (int i = 0; i < 30; ++i)
        plain
            << QStringLiteral("Write Progress: %1/1048 (%2%)").arg(i * 12).arg(i * 1.1, 0, 'f', 1);
    QStringList breaks;
    for (int i = 0; i < 10; ++i)
        breaks << QStringLiteral("Write Progress: %1/3096 (0.1%)").arg(i)
               << QStringLiteral("\nBlock 3 Retrying 1/1...")
               << QStringLiteral("\nRetrying 1/1...");
    breaks << QStringLiteral("\n") << QString() << QStringLiteral("\n\nBlock 4 Retrying 1/1...");
    QStringList wrapped;
    for (int i = 0; i < 20; ++i)
        wrapped << (i % 3 == 0 ? QStringLiteral("Upgrade failed: a long reason ").repeated(6 + i)
                               : QStringLiteral("line %1").arg(i));
    QStringList many;
    for (int i = 0; i < 150; ++i)
        many << (i % 7 == 3 ? QStringLiteral("\nBlock %1 Retrying 1/1...").arg(i)
                            : QStringLiteral("Write Progress: %1/153600").arg(i * 1024));
    QStringList mixed = breaks + wrapped + plain;

    QTest::newRow("plain lines") << plain << false << -1;
    QTest::newRow("lines that begin with a line break") << breaks << false << -1;
    QTest::newRow("long lines that wrap") << wrapped << false << -1;
    QTest::newRow("added while scrolled up") << mixed << true << -1;
    QTest::newRow("enough lines to move the scroll bar handle") << many << false << -1;
    QTest::newRow("resized in the middle of a run") << mixed << false << 25;
}

void OperationLogTest::screen_equals_full_redraw() {
    QFETCH(QStringList, messages);
    QFETCH(bool, scrolled_up);
    QFETCH(int, resize_after);
    ToolFixture fixture;
    QWidget* window = fixture.window.get();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QScrollBar* bar = fixture.tool->log_scrollbar;
    const QImage bar_at_start = bar->grab().toImage();
    QCOMPARE(flushed_differs_from_redraw(window), QString());

    for (int i = 0; i < messages.size(); ++i) {
        if (scrolled_up) {
            bar->setValue(0);
            QCoreApplication::processEvents();
        }
        if (i == resize_after) {
            window->resize(window->size() + QSize(-120, 90));
            QCoreApplication::processEvents();
        }
        // The line must be drawn as the call returns, with no event loop in between.
        fixture.tool->log_message(messages[i]);
        const QString difference = flushed_differs_from_redraw(window);
        QVERIFY2(difference.isEmpty(),
                 qPrintable(QStringLiteral("after line %1 (%2): %3")
                                .arg(i)
                                .arg(messages[i].simplified().left(40), difference)));
    }
    // Every run outgrows the page, so the bar's handle has moved.
    QVERIFY(bar->grab().toImage() != bar_at_start);
}

void OperationLogTest::lines_from_other_threads_whole_and_in_order() {
    // What the log holds, as the UI thread last saw it; a sender reads it once its call returned.
    std::mutex shown_mutex;
    QString shown;
    ToolFixture fixture;
    LogView* log = fixture.tool->log_text;
    constexpr int kLinesEach = 300;
    const QStringList senders{QStringLiteral("alpha"), QStringLiteral("beta")};
    connect(log->document(), &QTextDocument::contentsChanged, this, [&shown_mutex, &shown, log] {
        const QString text = log->toPlainText();
        std::lock_guard lock(shown_mutex);
        shown = text;
    });

    std::atomic<int> finished{0};
    std::atomic<int> returned_early{0};
    std::vector<std::thread> threads;
    for (const QString& sender : senders) {
        threads.emplace_back([&, sender] {
            for (int i = 0; i < kLinesEach; ++i) {
                const QString message = QStringLiteral("%1 %2 of this sender").arg(sender).arg(i);
                fixture.tool->log_message(message);
                std::lock_guard lock(shown_mutex);
                if (!shown.contains(QLatin1String("] ") + message + QLatin1Char('\n')))
                    ++returned_early;
            }
            ++finished;
        });
    }
    // The senders wait for the UI thread, so it must keep serving them until they are done.
    const auto join = qScopeGuard([&] {
        while (finished < static_cast<int>(threads.size()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        for (std::thread& thread : threads)
            thread.join();
    });
    QTRY_COMPARE_WITH_TIMEOUT(finished.load(), static_cast<int>(threads.size()), 60000);

    QCOMPARE(returned_early.load(), 0);
    const QStringList lines = fixture.log_lines();
    QCOMPARE(lines.size(), 1 + senders.size() * kLinesEach);
    static const QRegularExpression form(QStringLiteral("^(\\w+) (\\d+) of this sender$"));
    QHash<QString, int> next;
    for (const QString& line : lines.mid(1)) {
        const QRegularExpressionMatch match = form.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        QVERIFY(senders.contains(match.captured(1)));
        QCOMPARE(match.captured(2).toInt(), next[match.captured(1)]++);
    }
}

QTEST_MAIN(OperationLogTest)
#include "test_operation_log.moc"
