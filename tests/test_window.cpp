/*
 * Checks the firmware upgrade tool's window through Qt Test: its texts, fonts and colours, the
 * layout of its regions, and how the log and its separate scroll bar behave. Each test builds a
 * fresh tool, so no widget state passes from one to the next; only the application font is shared,
 * and it is restored between tests. Layout tests show the window, wait until it is exposed, then
 * compare widget rectangles mapped into one window-wide coordinate system. Tests that resize the
 * window poll for the new layout before they measure again.
 */
#include "tool_fixture.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QtMath>

using namespace vk35r;
using namespace vk35r::testing;

namespace {

// The tool with its window shown at its natural size.
struct ShownTool : ToolFixture {
    // The base fixture is built first, so the window already exists here. Showing may finish
    // later, which is why tests wait for exposure before they measure.
    ShownTool() { window->show(); }

    // A widget's rectangle in window coordinates.
    QRect place(const QWidget* widget) const {
        // A widget's own position is relative to its parent, so widgets in different frames can be
        // compared only after mapping to the window.
        return {widget->mapTo(window.get(), QPoint(0, 0)), widget->size()};
    }
};

int centre_x(const QRect& rect) {
    return rect.left() + rect.width() / 2;
}

// Lines shown for the first block in the log.
int visible_lines(const LogView* log) {
    // The document margin lies above and below the text, hence twice. The integer division then
    // drops a partly shown line: with a margin of 4 and a line spacing of 17, a viewport of 180
    // pixels gives (180 - 8) / 17 = 10.
    const int margin = 2 * qCeil(log->document()->documentMargin());
    return (log->viewport()->height() - margin) / log->fontMetrics().lineSpacing();
}

} // namespace

// Qt Test runs the private slots as tests, except that initTestCase() runs once before them all
// and init() before each one. The saved font is therefore set before init() first uses it.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { start_font_ = QApplication::font(); }
    // Each test starts as the program does, before the tool has scaled the application's font.
    void init() { QApplication::setFont(start_font_); }
    void title_and_texts();
    void status_label_waits_for_first_detection();
    void regions_stacked_in_order();
    void file_row_entry_then_browse();
    void button_row_and_progress_centred();
    void log_area_looks_and_size();
    void log_wraps_at_word_boundaries();
    void scrollbar_follows_log();
    void growing_window_gives_space_to_log();

private:
    QFont start_font_;
};

void WindowTest::title_and_texts() {
    ToolFixture fixture;
    USBUpdaterTool& tool = *fixture.tool;
    QCOMPARE(fixture.window->windowTitle(), QStringLiteral("VK35R Firmware Upgrade Tool V1.0.0"));
    QCOMPARE(tool.status_frame->title(), QStringLiteral("Device status"));
    QCOMPARE(tool.file_frame->title(), QStringLiteral("Firmware File"));
    QCOMPARE(tool.log_frame->title(), QStringLiteral("Operation Log"));
    QCOMPARE(tool.browse_btn->text(), QStringLiteral("Browse..."));
    QCOMPARE(tool.detect_btn->text(), QStringLiteral("Detect Device"));
    QCOMPARE(tool.upgrade_btn->text(), QStringLiteral("Start Upgrade"));
    QVERIFY(tool.browse_btn->isEnabled());
    QVERIFY(tool.detect_btn->isEnabled());
    QVERIFY(!tool.upgrade_btn->isEnabled());
    QVERIFY(tool.file_path->isReadOnly());
    QVERIFY(tool.file_path->text().isEmpty());
    QCOMPARE(tool.progress->orientation(), Qt::Horizontal);
    // A real range, as equal limits of 0 would make Qt draw a busy indicator instead.
    QVERIFY(tool.progress->maximum() > tool.progress->minimum());
    // A new QProgressBar holds a value below its minimum until one is set, so this also requires
    // an explicit start value.
    QCOMPARE(tool.progress->value(), tool.progress->minimum());
}

void WindowTest::status_label_waits_for_first_detection() {
    // The start-up detection searches once the window is built and before it reports anything.
    FakeUsbLayer usb;
    ScriptedDialogs dialogs;
    QMainWindow window;
    // Keyed by label because the search runs inside the tool's constructor, when the test has no
    // tool pointer yet to ask for device_status.
    QHash<const QLabel*, QString> labels_at_search;
    // Must be set before the tool is created, or the start-up search would pass without a record.
    usb.before_search = [&] {
        for (const QLabel* label : window.findChildren<QLabel*>())
            labels_at_search.insert(label, label->text());
    };
    auto* tool = new USBUpdaterTool(&window, usb, dialogs);

    // value() gives an empty string for an unknown label, so this also fails if the search never
    // ran or the label was not yet in the window.
    QCOMPARE(labels_at_search.value(tool->device_status),
             QStringLiteral("Waiting to detect device..."));
    QCOMPARE(tool->device_status->text(), QStringLiteral("Target device is not connected"));
    const QFont font = tool->device_status->font();
    QCOMPARE(font.family(), QStringLiteral("Helvetica"));
    // pixelSize() is -1 for a font sized in points, so the size has to be set in pixels.
    QCOMPARE(font.pixelSize(), 22);
}

void WindowTest::regions_stacked_in_order() {
    ShownTool fixture;
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    const USBUpdaterTool& tool = *fixture.tool;
    QCOMPARE(fixture.window->size(), fixture.window->sizeHint());
    const QList<QWidget*> regions{tool.status_frame, tool.file_frame, tool.log_frame,
                                  tool.button_frame, tool.progress};
    // Comparing neighbours is enough to prove the whole order. bottom() is the last row inside a
    // rectangle: a region at 0 with height 100 ends at 99, so one starting at 100 touches it and
    // still passes.
    for (qsizetype i = 0; i < regions.size(); ++i) {
        QVERIFY(regions[i]->isVisible());
        if (i > 0)
            QVERIFY2(
                fixture.place(regions[i - 1]).bottom() < fixture.place(regions[i]).top(),
                qPrintable(QStringLiteral("region %1 is not below region %2").arg(i).arg(i - 1)));
    }
    QVERIFY(tool.status_frame->isAncestorOf(tool.device_status));
    QVERIFY(tool.file_frame->isAncestorOf(tool.file_path));
    QVERIFY(tool.file_frame->isAncestorOf(tool.browse_btn));
    QVERIFY(tool.log_frame->isAncestorOf(tool.log_text));
    QVERIFY(tool.log_frame->isAncestorOf(tool.log_scrollbar));
    QVERIFY(tool.button_frame->isAncestorOf(tool.detect_btn));
    QVERIFY(tool.button_frame->isAncestorOf(tool.upgrade_btn));

    // The status label sits at the left edge of its frame.
    const QRect label = fixture.place(tool.device_status);
    const QRect status = fixture.place(tool.status_frame);
    QVERIFY(label.left() - status.left() <= 2 * 10);
}

void WindowTest::file_row_entry_then_browse() {
    ShownTool fixture;
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    const USBUpdaterTool& tool = *fixture.tool;
    const QRect entry = fixture.place(tool.file_path);
    const QRect browse = fixture.place(tool.browse_btn);
    const QRect frame = fixture.place(tool.file_frame);
    QVERIFY(entry.left() - frame.left() <= 2 * 10);
    // right() is the last column inside the entry, hence the extra 1: an entry at 20 with width
    // 400 ends at 419, and a button at 425 leaves 425 - 419 - 1 = 5.
    QCOMPARE(browse.left() - entry.right() - 1, 5);
    // The entry's row is stretched over the frame's width. Any overlap counts, so the two heights
    // may differ.
    QVERIFY(browse.intersects(QRect(frame.left(), entry.top(), frame.width(), entry.height())));
    // Room for 50 characters of the entry's font.
    QVERIFY(tool.file_path->width() >=
            50 * tool.file_path->fontMetrics().horizontalAdvance(QLatin1Char('0')));
}

void WindowTest::button_row_and_progress_centred() {
    ShownTool fixture;
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    const USBUpdaterTool& tool = *fixture.tool;
    const int middle = fixture.window->width() / 2;
    QVERIFY(fixture.place(tool.detect_btn).right() < fixture.place(tool.upgrade_btn).left());
    // One pixel of tolerance absorbs integer halving: in a window 601 wide, a frame 200 wide can
    // start at 200 or 201, giving a centre of 300 or 301 against a middle of 300.
    QVERIFY(qAbs(centre_x(fixture.place(tool.button_frame)) - middle) <= 1);
    QCOMPARE(tool.progress->width(), 500);
    QVERIFY(qAbs(centre_x(fixture.place(tool.progress)) - middle) <= 1);
}

void WindowTest::log_area_looks_and_size() {
    ShownTool fixture;
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    LogView* log = fixture.tool->log_text;
    QVERIFY(log->isReadOnly());
    QCOMPARE(log->palette().color(QPalette::Text), QColor(Qt::white));
    const QImage shown = log->viewport()->grab().toImage();
    // Sampled near the bottom right corner, away from the text at the top left, so the pixel is
    // background.
    QCOMPARE(shown.pixelColor(shown.width() - 2, shown.height() - 2), QColor("#030410"));
    QCOMPARE(visible_lines(log), 10);
}

void WindowTest::log_wraps_at_word_boundaries() {
    ShownTool fixture;
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    LogView* log = fixture.tool->log_text;
    QStringList words;
    for (int i = 0; i < 60; ++i)
        words << QStringLiteral("word%1").arg(i);
    fixture.tool->log_message(words.join(QLatin1Char(' ')));

    // The message is expected in the block before the last; the check on its ending proves the
    // right block was found.
    const QTextBlock block = log->document()->lastBlock().previous();
    QVERIFY(block.text().endsWith(QStringLiteral("word59")));
    // Called for its side effect: layout can be lazy, and asking for the rectangle lays the block
    // out so that its lines can be counted.
    log->document()->documentLayout()->blockBoundingRect(block);
    const QTextLayout* layout = block.layout();
    QVERIFY(layout->lineCount() > 1);
    // Starts at the second line, since nothing precedes the first. A space at a break stays on the
    // upper line: if word10 starts a line at position 60, position 59 must be a space.
    for (int i = 1; i < layout->lineCount(); ++i) {
        const int start = layout->lineAt(i).textStart();
        QCOMPARE(block.text().at(start - 1), QLatin1Char(' '));
    }
    QCOMPARE(log->horizontalScrollBar()->maximum(), 0);
}

void WindowTest::scrollbar_follows_log() {
    ShownTool fixture;
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    const LogView* log = fixture.tool->log_text;
    const QScrollBar* inner = log->verticalScrollBar();
    QScrollBar* bar = fixture.tool->log_scrollbar;
    // Captures by reference, so every call compares the current state of both bars.
    const auto check_follows = [&] {
        QCOMPARE(bar->minimum(), inner->minimum());
        QCOMPARE(bar->maximum(), inner->maximum());
        QCOMPARE(bar->pageStep(), inner->pageStep());
        QCOMPARE(bar->value(), inner->value());
    };

    const QRect text = fixture.place(log);
    QCOMPARE(fixture.place(bar), QRect(text.right() + 1, text.top(), 15, text.height()));

    // One line fits: nothing to scroll yet.
    check_follows();
    QCOMPARE(bar->maximum(), 0);

    // Far more lines than the log shows at its natural height, so a scroll range must appear.
    for (int i = 0; i < 40; ++i)
        fixture.tool->log_message(QStringLiteral("line %1").arg(i));
    QVERIFY(bar->maximum() > 0);
    check_follows();
    QCOMPARE(bar->value(), bar->maximum());

    // Moves each bar in turn to prove that the link works both ways; the text position shows that
    // the view really scrolled.
    bar->setValue(0);
    QCOMPARE(inner->value(), 0);
    QCOMPARE(log->cursorForPosition(QPoint(5, 5)).blockNumber(), 0);
    log->verticalScrollBar()->setValue(7);
    QCOMPARE(bar->value(), 7);

    // A taller log shows more lines per page; the bar's handle must say so.
    fixture.window->resize(fixture.window->size() + QSize(0, 200));
    // The new layout may arrive only through the event loop, so poll for it.
    QTRY_VERIFY(fixture.place(log).height() > text.height());
    check_follows();
}

void WindowTest::growing_window_gives_space_to_log() {
    ShownTool fixture;
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    const USBUpdaterTool& tool = *fixture.tool;
    const QList<QWidget*> frames{tool.status_frame, tool.file_frame, tool.log_frame};
    const QList<QWidget*> kept{tool.device_status, tool.file_path,  tool.browse_btn,
                               tool.button_frame,  tool.detect_btn, tool.upgrade_btn,
                               tool.progress};
    QHash<const QWidget*, QRect> before;
    // The log text is added by itself because it grows in both directions and so belongs to
    // neither list.
    for (const QWidget* widget : frames + kept + QList<QWidget*>{tool.log_text})
        before.insert(widget, fixture.place(widget));

    const QSize extra(300, 200);
    fixture.window->resize(fixture.window->size() + extra);
    // Once the log frame has gained all 200 extra pixels of height, the new layout is in place and
    // the checks below can read it directly.
    QTRY_COMPARE(tool.log_frame->height(), before[tool.log_frame].height() + extra.height());

    for (const QWidget* frame : frames)
        QCOMPARE(frame->width(), before[frame].width() + extra.width());
    QCOMPARE(tool.status_frame->height(), before[tool.status_frame].height());
    QCOMPARE(tool.file_frame->height(), before[tool.file_frame].height());
    QCOMPARE(fixture.place(tool.log_text).size(), before[tool.log_text].size() + extra);
    for (const QWidget* widget : kept)
        QCOMPARE(widget->size(), before[widget].size());
    // The label, and the entry with its button, stay at the left.
    for (const QWidget* widget :
         QList<QWidget*>{tool.device_status, tool.file_path, tool.browse_btn})
        QCOMPARE(fixture.place(widget).topLeft(), before[widget].topLeft());
    const QRect text = fixture.place(tool.log_text);
    QCOMPARE(fixture.place(tool.log_scrollbar),
             QRect(text.right() + 1, text.top(), 15, text.height()));
    // Taken again because the window is now 300 pixels wider, which moves its middle by 150.
    const int middle = fixture.window->width() / 2;
    QVERIFY(qAbs(centre_x(fixture.place(tool.button_frame)) - middle) <= 1);
    QVERIFY(qAbs(centre_x(fixture.place(tool.progress)) - middle) <= 1);
}

// Supplies main() with the application object that widgets need. The moc output is included after
// the class because Q_OBJECT is used in a source file, and that output needs the full class
// definition.
QTEST_MAIN(WindowTest)
#include "test_window.moc"
