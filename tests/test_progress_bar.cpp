#include "shell/progress_bar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QStyle>
#include <QTest>

#include <memory>

using namespace vk35r;

namespace {

// A change made to both bars between two values of a run.
enum class Change { None, Resize, Disable, Enable, Restart };

struct Step {
    int value;
    Change change;
};

// A run of the tool: `image` bytes sent `chunk` at a time, with `changes` made before the steps
// they are keyed to.
QList<Step> run_of(int total, int chunk, const QMap<int, Change>& changes = {}) {
    QList<Step> steps;
    for (int sent = 0, n = 0; sent < total; ++n) {
        sent = std::min(total, sent + chunk);
        steps.append({sent, changes.value(n, Change::None)});
    }
    return steps;
}

// Where two drawings differ, as a text naming the first differing pixel; empty when equal.
QString difference(const QImage& a, const QImage& b) {
    const QImage left = a.convertToFormat(QImage::Format_ARGB32);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32);
    if (left.size() != right.size())
        return QStringLiteral("sizes differ");
    for (int y = 0; y < left.height(); ++y)
        for (int x = 0; x < left.width(); ++x)
            if (left.pixel(x, y) != right.pixel(x, y))
                return QStringLiteral("pixel %1,%2: %3 against %4")
                    .arg(x)
                    .arg(y)
                    .arg(left.pixel(x, y), 8, 16)
                    .arg(right.pixel(x, y), 8, 16);
    return {};
}

// A shown window holding one bar, sized as the tool sizes its bar.
template <typename Bar> struct Shown {
    Shown() {
        auto* row = new QHBoxLayout(&window);
        bar = new Bar;
        bar->setFixedWidth(500);
        bar->setTextVisible(false);
        row->addWidget(bar);
        window.show();
    }
    QImage on_screen() {
        const QPoint at = bar->mapTo(&window, QPoint());
        return window.screen()
            ->grabWindow(window.winId(), at.x(), at.y(), bar->width(), bar->height())
            .toImage();
    }
    QWidget window;
    Bar* bar = nullptr;
};

} // namespace

class ProgressBarTest : public QObject {
    Q_OBJECT

private slots:
    void drawn_as_a_plain_bar_data();
    void drawn_as_a_plain_bar();
};

void ProgressBarTest::drawn_as_a_plain_bar_data() {
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QList<Step>>("steps");

    QTest::newRow("64 KiB image, the bar moves at nearly every chunk")
        << 65560 << run_of(65560, 1024);
    QTest::newRow("1 MiB image") << 1048600 << run_of(1048600, 1024);
    QTest::newRow("short writes of odd sizes") << 100003 << run_of(100003, 333);
    QTest::newRow("resized in the middle of a run")
        << 65560 << run_of(65560, 1024, {{20, Change::Resize}, {40, Change::Resize}});
    QTest::newRow("disabled and enabled again")
        << 65560 << run_of(65560, 1024, {{10, Change::Disable}, {30, Change::Enable}});
    QTest::newRow("a second run starts over")
        << 65560 << run_of(65560, 1024, {{30, Change::Restart}});
    QTest::newRow("a run that failed half way, then a whole run")
        << 65560 << run_of(65560, 1024).mid(0, 30) + run_of(65560, 1024);
    QTest::newRow("the bar moved back to the middle")
        << 65560 << run_of(65560, 1024).mid(0, 50) + run_of(65560, 1024).mid(20);
}

// After every move, what reached the screen (mostly copied from the drawing the bar kept) is what
// a plain progress bar shows at the same value.
void ProgressBarTest::drawn_as_a_plain_bar() {
    QFETCH(int, maximum);
    QFETCH(QList<Step>, steps);
    QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));

    Shown<ProgressBar> kept;
    Shown<QProgressBar> plain;
    QVERIFY(QTest::qWaitForWindowExposed(&kept.window));
    QVERIFY(QTest::qWaitForWindowExposed(&plain.window));
    for (QProgressBar* bar : {static_cast<QProgressBar*>(kept.bar), plain.bar}) {
        bar->setRange(0, maximum);
        bar->setValue(0);
    }
    QCoreApplication::processEvents();

    for (qsizetype i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        for (QProgressBar* bar : {static_cast<QProgressBar*>(kept.bar), plain.bar}) {
            switch (step.change) {
            case Change::Resize:
                bar->setFixedWidth(bar->width() == 500 ? 420 : 500);
                break;
            case Change::Disable:
                bar->setEnabled(false);
                break;
            case Change::Enable:
                bar->setEnabled(true);
                break;
            case Change::Restart:
                bar->setValue(0);
                break;
            case Change::None:
                break;
            }
        }
        if (step.change != Change::None)
            QCoreApplication::processEvents();
        // As the tool moves it: with no event loop between the move and the next line.
        kept.bar->setValue(step.value);
        plain.bar->setValue(step.value);

        const QString differs = difference(kept.on_screen(), plain.on_screen());
        QVERIFY2(differs.isEmpty(),
                 qPrintable(
                     QStringLiteral("at %1 of %2: %3").arg(step.value).arg(maximum).arg(differs)));
    }
}

QTEST_MAIN(ProgressBarTest)
#include "test_progress_bar.moc"
