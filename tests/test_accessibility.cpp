// The window as a screen reader and a keyboard-only user meet it: names, roles, values and
// descriptions through QAccessible, the events a reader is told of, the Tab order and the keys.
// It runs on a memory-only platform that has an accessibility layer (see accessible_offscreen/).

#include "upgrade_scenario.h"

#include "shell/dialogs.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFocusFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QtPlugin>

#include <cmath>
#include <functional>
#include <map>
#include <vector>

Q_IMPORT_PLUGIN(AccessibleOffscreenPlugin)

using namespace vk35r;
using namespace vk35r::testing;

using WidgetOf = std::function<QWidget*(USBUpdaterTool&)>;
Q_DECLARE_METATYPE(WidgetOf)
using Setup = std::function<void(FakeDevice&, const QByteArray& image)>;
Q_DECLARE_METATYPE(Setup)

namespace {

// One event as a reader receives it, with what the reader then reads from its object.
struct Heard {
    QAccessible::Event type;
    QObject* object;
    QString name;
    QString description;
    QString value;
};

std::vector<Heard> heard;

// Every event a reader is told of, of whatever kind.
struct Told {
    QAccessible::Event type;
    QObject* object;
    QString class_name; // the object may be gone when the events are counted
    int position;       // of a text insertion
    QString text;       // inserted; or of an alert, its name, value and description as then read
    bool box_shown;     // a message box was up when it was told
    qint64 at;          // ms since the test started
};

QElapsedTimer test_clock;

std::vector<Told> told;
bool box_shown = false;

void record(QAccessibleEvent* event) {
    const QAccessible::Event type = event->type();
    Told one{type,
             event->object(),
             QString::fromLatin1(event->object()->metaObject()->className()),
             -1,
             QString(),
             box_shown,
             test_clock.elapsed()};
    if (type == QAccessible::TextInserted) {
        const auto* inserted = static_cast<QAccessibleTextInsertEvent*>(event);
        one.position = inserted->changePosition();
        one.text = inserted->textInserted();
    } else if (type == QAccessible::Alert) {
        QAccessibleInterface* box = event->accessibleInterface();
        one.text = box->text(QAccessible::Name) + '|' + box->text(QAccessible::Value) + '|' +
                   box->text(QAccessible::Description);
    }
    told.push_back(one);
    if (type != QAccessible::NameChanged && type != QAccessible::DescriptionChanged &&
        type != QAccessible::ValueChanged)
        return;
    QAccessibleInterface* iface = event->accessibleInterface();
    QVERIFY(iface);
    heard.push_back({type, event->object(), iface->text(QAccessible::Name),
                     iface->text(QAccessible::Description), iface->text(QAccessible::Value)});
}

QAccessibleInterface* reader(QWidget* widget) {
    return QAccessible::queryAccessibleInterface(widget);
}

// What a reader hears of `object`: "name" and "description" events as their new text, value
// events as the value read.
QStringList heard_of(const QObject* object) {
    QStringList texts;
    for (const Heard& event : heard) {
        if (event.object != object)
            continue;
        switch (event.type) {
        case QAccessible::NameChanged:
            texts << "name " + event.name;
            break;
        case QAccessible::DescriptionChanged:
            texts << "description " + event.description;
            break;
        default:
            texts << "value " + event.value;
        }
    }
    return texts;
}

// Names and descriptions a reader is told of while a run goes on, on any object.
QStringList announcements() {
    QStringList texts;
    for (const Heard& event : heard) {
        const QString of = QString::fromLatin1(event.object->metaObject()->className());
        if (event.type == QAccessible::NameChanged)
            texts << of + " name " + event.name;
        else if (event.type == QAccessible::DescriptionChanged)
            texts << of + " description " + event.description;
    }
    return texts;
}

// The tool with its window shown and active, as keyboard tests need it.
struct ShownTool : ToolFixture {
    explicit ShownTool(int attached = 1)
        : ToolFixture(attached) {
        window->show();
        if (!QTest::qWaitForWindowActive(window.get()))
            qFatal("the window did not become active");
    }
};

// The widgets that Tab visits from the path entry until it is back there.
QList<QWidget*> tab_chain(USBUpdaterTool& tool, Qt::Key key) {
    tool.file_path->setFocus(Qt::TabFocusReason);
    QList<QWidget*> chain{QApplication::focusWidget()};
    for (int i = 0; i < 10; ++i) {
        QTest::keyClick(QApplication::focusWidget(), key);
        if (QApplication::focusWidget() == chain.front())
            return chain;
        chain << QApplication::focusWidget();
    }
    return chain;
}

const QString kNoDevice = QStringLiteral("Please connect the device first");
const QString kNoImage = QStringLiteral("Please select a firmware file");
const QString kRunning = QStringLiteral("An upgrade is in progress");
const QString kSucceeded = QStringLiteral("Firmware upgrade successful!");

// A kind of event as the counts of a run name it: the class of its object and the event.
QString kind_of(const Told& event) {
    static const std::map<QAccessible::Event, const char*> names{
        {QAccessible::TextInserted, "text inserted"},
        {QAccessible::TextRemoved, "text removed"},
        {QAccessible::TextUpdated, "text updated"},
        {QAccessible::TextCaretMoved, "caret moved"},
        {QAccessible::ValueChanged, "value"},
        {QAccessible::NameChanged, "name"},
        {QAccessible::DescriptionChanged, "description"},
        {QAccessible::StateChanged, "state"},
        {QAccessible::Focus, "focus"},
        {QAccessible::ObjectShow, "shown"},
        {QAccessible::ObjectHide, "hidden"},
        {QAccessible::DialogStart, "dialog start"},
        {QAccessible::DialogEnd, "dialog end"},
        {QAccessible::Alert, "alert"},
    };
    const auto name = names.find(event.type);
    const QString type = name != names.end() ? QString::fromLatin1(name->second)
                                             : QStringLiteral("0x%1").arg(int(event.type), 0, 16);
    return event.class_name + QLatin1Char(' ') + type;
}

} // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init() {
        heard.clear();
        told.clear();
    }
    void names_and_roles_data();
    void names_and_roles();
    void progress_read_as_percentage_data();
    void progress_read_as_percentage();
    void start_upgrade_says_why_disabled();
    void status_change_is_announced();
    void run_end_is_announced_data();
    void run_end_is_announced();
    void run_events_are_bounded_data();
    void run_events_are_bounded();
    void tab_order();
    void enter_and_space_press_buttons_data();
    void enter_and_space_press_buttons();
    void log_selectable_and_paged_by_keyboard();
    void log_shows_focus();
};

void AccessibilityTest::initTestCase() {
    test_clock.start();
    QAccessible::installUpdateHandler(&record);
    QVERIFY(QAccessible::isActive());
}

void AccessibilityTest::names_and_roles_data() {
    QTest::addColumn<WidgetOf>("widget");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("read_only");
    const auto row = [](const char* tag, WidgetOf widget, QAccessible::Role role,
                        const QString& name, bool read_only) {
        QTest::newRow(tag) << widget << int(role) << name << read_only;
    };
    row(
        "status label", [](USBUpdaterTool& t) { return t.device_status; }, QAccessible::StaticText,
        "Device connected (VID: 0x0483, PID: 0x2025)", true);
    row(
        "path entry", [](USBUpdaterTool& t) { return t.file_path; }, QAccessible::EditableText,
        "Firmware File", true);
    row(
        "browse", [](USBUpdaterTool& t) { return t.browse_btn; }, QAccessible::Button, "Browse...",
        false);
    row(
        "log", [](USBUpdaterTool& t) { return t.log_text; }, QAccessible::EditableText,
        "Operation Log", true);
    row(
        "detect", [](USBUpdaterTool& t) { return t.detect_btn; }, QAccessible::Button,
        "Detect Device", false);
    row(
        "start", [](USBUpdaterTool& t) { return t.upgrade_btn; }, QAccessible::Button,
        "Start Upgrade", false);
    row(
        "progress", [](USBUpdaterTool& t) { return t.progress; }, QAccessible::ProgressBar,
        "Upgrade progress", true);
}

void AccessibilityTest::names_and_roles() {
    QFETCH(WidgetOf, widget);
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(bool, read_only);
    ToolFixture fixture;
    QAccessibleInterface* iface = reader(widget(*fixture.tool));
    QVERIFY(iface);
    QCOMPARE(int(iface->role()), role);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(bool(iface->state().readOnly), read_only);
}

void AccessibilityTest::progress_read_as_percentage_data() {
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value"); // -1: no progress yet
    QTest::addColumn<int>("percent");
    QTest::newRow("empty at start") << 100 << 0 << 0;
    QTest::newRow("no progress yet") << 1024 << -1 << 0;
    QTest::newRow("first frame") << 1024 << 12 << 1;
    QTest::newRow("rounded down, as the bar's text") << 1024 << 1023 << 99;
    QTest::newRow("full") << 1024 << 1024 << 100;
    QTest::newRow("large image") << 2'000'000'024 << 1'000'000'012 << 50;
}

void AccessibilityTest::progress_read_as_percentage() {
    QFETCH(int, maximum);
    QFETCH(int, value);
    QFETCH(int, percent);
    ToolFixture fixture;
    QProgressBar* bar = fixture.tool->progress;
    bar->setMaximum(maximum);
    if (value < 0)
        bar->reset();
    else
        bar->setValue(value);

    QAccessibleInterface* iface = reader(bar);
    QAccessibleValueInterface* values = iface->valueInterface();
    QVERIFY(values);
    QCOMPARE(values->currentValue().toInt(), percent);
    QCOMPARE(values->minimumValue().toInt(), 0);
    QCOMPARE(values->maximumValue().toInt(), 100);
    QCOMPARE(iface->text(QAccessible::Value), QString::number(percent) + "%");
}

// The description follows the button through detection, file selection and a run, also when a
// reason changes while the button stays disabled.
void AccessibilityTest::start_upgrade_says_why_disabled() {
    ToolFixture fixture(0);
    ImageFiles files;
    QPushButton* start = fixture.tool->upgrade_btn;
    const auto description = [&] { return reader(start)->text(QAccessible::Description); };
    QCOMPARE(description(), kNoDevice + ". " + kNoImage);
    heard.clear();

    const QByteArray image = image_of(1000);
    browse(fixture, files.write(image));
    QVERIFY(!start->isEnabled());
    QCOMPARE(description(), kNoDevice);

    const std::shared_ptr<FakeDevice> device = fixture.usb.attach();
    fixture.tool->detect_btn->click();
    QVERIFY(start->isEnabled());
    QCOMPARE(description(), QString());

    device->script_write(Answer::stall());
    device->script_protocol_replies(image);
    StallRelease release(device);
    start->click();
    QTRY_VERIFY(device->is_stalled());
    QCOMPARE(description(), kRunning);
    // A detection during the run finds the device and an image, and the run still holds it.
    fixture.tool->detect_btn->click();
    QVERIFY(!start->isEnabled());
    QCOMPARE(description(), kRunning);

    device->release_stall();
    fixture.wait_for_run();
    QVERIFY(start->isEnabled());
    QCOMPARE(description(), QString());

    fixture.usb.unplug_all();
    fixture.tool->detect_btn->click();
    QCOMPARE(description(), kNoDevice);
    // A run's first end step enables the button before its final detection; whatever enables
    // it, the description follows at once.
    start->setEnabled(true);
    QCOMPARE(description(), QString());
    QCOMPARE(heard_of(start),
             (QStringList{"description " + kNoDevice, "description ", "description " + kRunning,
                          "description ", "description " + kNoDevice, "description "}));
}

void AccessibilityTest::status_change_is_announced() {
    ToolFixture fixture(0);
    QLabel* status = fixture.tool->device_status;
    const QString absent = QStringLiteral("Target device is not connected");
    const QString present = QStringLiteral("Device connected (VID: 0x0483, PID: 0x2025)");
    heard.clear();

    fixture.usb.attach();
    fixture.tool->detect_btn->click();
    // The same result again is no change of the status line.
    fixture.tool->detect_btn->click();
    fixture.usb.unplug_all();
    fixture.tool->detect_btn->click();

    QCOMPARE(heard_of(status), (QStringList{"name " + present, "name " + absent}));
    QCOMPARE(reader(status)->text(QAccessible::Name), absent);
}

void AccessibilityTest::run_end_is_announced_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("final_value");

    // 40 chunks of data, each with its own progress line.
    const QByteArray image = image_of(40 * 1024);
    const auto replies = [](QList<int> good, QByteArray wrong = QByteArray(4, '\x55')) {
        return Setup([good, wrong](FakeDevice& device, const QByteArray& image) {
            const QByteArray expected[] = {image.first(4), image.sliced(4, 4), image.last(4)};
            for (int i : good)
                device.script_read(Answer::reply(expected[i]));
            device.script_read(Answer::reply(wrong));
        });
    };
    QTest::newRow("success") << image << replies({0, 1}, image.last(4)) << kSucceeded << "100%";
    QTest::newRow("header differs") << image << replies({}) << "Upgrade header verification failed"
                                    << "0%";
    QTest::newRow("data differs") << image << replies({0, 1}) << "Upgrade data verification failed"
                                  << "100%";
    QTest::newRow("error") << image << Setup([](FakeDevice& d, auto&) {
        d.endpoints_error = "no interface";
    }) << "Upgrade failed: no interface"
                           << "0%";
}

// The end of a run, whatever its outcome, reaches a reader as the progress bar's new description
// and a change of its value, once. Nothing else is announced during the run: neither a progress
// line nor the bar's steps, which a reader reads as whole percents.
void AccessibilityTest::run_end_is_announced() {
    QFETCH(QByteArray, image);
    QFETCH(Setup, setup);
    QFETCH(QString, outcome);
    QFETCH(QString, final_value);
    ShownTool fixture;
    ImageFiles files;
    browse(fixture, files.write(image));
    setup(fixture.device(), image);
    QProgressBar* bar = fixture.tool->progress;
    heard.clear();

    fixture.tool->upgrade_btn->click();
    fixture.wait_for_run();

    QCOMPARE(reader(bar)->text(QAccessible::Description), outcome);
    const QStringList of_bar = heard_of(bar);
    QCOMPARE(of_bar.filter(QStringLiteral("description ")), QStringList{"description " + outcome});
    // The end: the outcome, then the value as it stands.
    const qsizetype end = of_bar.indexOf("description " + outcome);
    QCOMPARE(of_bar.mid(end), (QStringList{"description " + outcome, "value " + final_value}));
    // Every value read during the run is a percentage, and the values only grow.
    int last = -1;
    for (const QString& value : of_bar.mid(0, end)) {
        QVERIFY2(value.startsWith("value ") && value.endsWith('%'), qPrintable(value));
        const int percent = value.mid(6).chopped(1).toInt();
        QVERIFY(percent >= last && percent <= 100);
        last = percent;
    }
    // No name changes at all (the status line reads the same after the run), and of the
    // button only the run's start and end.
    QCOMPARE(announcements(), (QStringList{"QPushButton description " + kRunning,
                                           bar->metaObject()->className() +
                                               QStringLiteral(" description ") + outcome,
                                           "QPushButton description "}));
}

void AccessibilityTest::run_events_are_bounded_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("64 KiB") << 64 * 1024;
    QTest::newRow("1 MiB") << 1024 * 1024;
    QTest::newRow("16 MiB") << 16 * 1024 * 1024;
}

// A whole run tells a reader a bounded number of events, whatever the image's size: the bar's
// whole percents at most four times a second, the log's lines gathered about once a second, the
// log's caret and scroll bars once at the end, and the outcome box's alert as it appears. What the
// log's text events carry adds up to the whole log, and a line logged between runs is told at once.
void AccessibilityTest::run_events_are_bounded() {
    QFETCH(int, size);
    ShownTool fixture;
    ImageFiles files;
    const QByteArray image = image_of(size);
    browse(fixture, files.write(image));
    fixture.device().script_protocol_replies(image);
    // The box the tool shows in production, closed as soon as it is up.
    fixture.dialogs.while_shown = [&](const Box& box) {
        QTimer::singleShot(0, [] {
            if (QWidget* shown = QApplication::activeModalWidget())
                shown->close();
        });
        box_shown = true;
        QtDialogs real;
        if (box.kind == QLatin1String("error"))
            real.error(fixture.window.get(), box.title, box.text);
        else
            real.information(fixture.window.get(), box.title, box.text);
        box_shown = false;
    };
    LogView* log = fixture.tool->log_text;
    // What a reader that follows the log's text events knows of the log.
    QString followed = log->toPlainText();
    told.clear();

    QElapsedTimer clock;
    clock.start();
    fixture.tool->upgrade_btn->click();
    // A large image takes a while under the sanitizers.
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.tool->run_active(), 240'000);
    fixture.tool->wait_for_run();
    const qint64 run_ms = clock.elapsed();

    std::map<QString, int> counts;
    for (const Told& event : told)
        ++counts[kind_of(event)];
    QStringList figures;
    for (const auto& [kind, count] : counts)
        figures << QStringLiteral("%1: %2").arg(kind).arg(count);
    qInfo("%d events in %lld ms: %s", int(told.size()), run_ms, qPrintable(figures.join(", ")));

    QCOMPARE(fixture.dialogs.boxes.size(), std::size_t(1));
    QVERIFY2(told.size() < 250, qPrintable(QString::number(told.size())));
    // Beside the log's text changes and the bar's values, which follow the time a run takes, a
    // large image tells no more than a 1 MiB one.
    static qsizetype at_1_mib = -1;
    const qsizetype others = told.size() - counts[QStringLiteral("vk35r::LogView text inserted")] -
                             counts[QStringLiteral("QProgressBar value")];
    if (size == 1024 * 1024)
        at_1_mib = others;
    if (size > 1024 * 1024 && at_1_mib >= 0)
        QCOMPARE(others, at_1_mib);
    // During the run (until the bar describes its outcome): the log's text about once a second,
    // the bar's value at most four times a second and for each whole percent at most once, the
    // caret and the two scroll bars once, when the run ends. After that, the final detection's
    // line reports at once, as any line between runs.
    const auto end = std::find_if(told.begin(), told.end(), [&](const Told& event) {
        return event.object == fixture.tool->progress &&
               event.type == QAccessible::DescriptionChanged;
    });
    QVERIFY(end != told.end());
    const auto during_run = [&](QObject* object, QAccessible::Event type) {
        return std::count_if(told.begin(), end, [&](const Told& event) {
            return event.object == object && event.type == type;
        });
    };
    // A second apart for 20 s, then a twentieth of the run so far: about 20 + 20 ln(T / 20) in
    // T seconds, which a run slowed down by a sanitizer may take.
    const double slowed = std::max(20.0, double(run_ms) / 1000.0);
    QVERIFY(during_run(log, QAccessible::TextInserted) <= 20 + 20 * std::log(slowed / 20) + 3);
    const auto times_of = [&](QObject* object, QAccessible::Event type) {
        QList<qint64> times;
        for (auto event = told.begin(); event != end; ++event)
            if (event->object == object && event->type == type)
                times << event->at;
        return times;
    };
    const auto spaced = [](const QList<qint64>& times, qsizetype ignored_at_end, qint64 ms) {
        for (qsizetype i = 1; i + ignored_at_end < times.size(); ++i)
            if (times[i] - times[i - 1] < ms - 10)
                return false;
        return true;
    };
    // A second between two of the log's text changes, but for the last, which the run's end
    // sends; a quarter of a second between two of the bar's values.
    QVERIFY(spaced(times_of(log, QAccessible::TextInserted), 1, 1000));
    QVERIFY(spaced(times_of(fixture.tool->progress, QAccessible::ValueChanged), 0, 250));
    QVERIFY(during_run(fixture.tool->progress, QAccessible::ValueChanged) <= 101);
    // Each of the run's values is a new whole percent; the last one is the run's end.
    QStringList values = heard_of(fixture.tool->progress).filter(QStringLiteral("value "));
    QVERIFY(!values.isEmpty());
    values.removeLast();
    for (qsizetype i = 1; i < values.size(); ++i)
        QVERIFY2(values[i].mid(6).chopped(1).toInt() > values[i - 1].mid(6).chopped(1).toInt(),
                 qPrintable(values.join(", ")));
    QCOMPARE(during_run(log, QAccessible::TextCaretMoved), 1);
    QCOMPARE(during_run(fixture.tool->log_scrollbar, QAccessible::ValueChanged), 1);
    QCOMPARE(during_run(log->verticalScrollBar(), QAccessible::ValueChanged), 1);

    // The text events carry every line, in order; the log reads whole.
    for (const Told& event : told) {
        if (event.object != log || event.type != QAccessible::TextInserted)
            continue;
        QCOMPARE(event.position, int(followed.size()));
        // The toolkit reports a line break in the log's text as a paragraph separator.
        followed += QString(event.text).replace(QChar::ParagraphSeparator, '\n');
    }
    QCOMPARE(followed, log->toPlainText());
    QAccessibleTextInterface* text = reader(log)->textInterface();
    QVERIFY(text);
    QCOMPARE(text->text(0, text->characterCount()), log->toPlainText());
    QVERIFY(log->toPlainText().contains("Write Progress: " + QString::number(size + 24) + "/"));

    // The box's alert went out while the box was up, not after.
    const auto alert = std::find_if(told.begin(), told.end(), [](const Told& event) {
        return event.type == QAccessible::Alert;
    });
    QVERIFY(alert != told.end());
    QVERIFY(alert->box_shown);
    // Nothing of the bar is told after the alert while the box is up: it would be spoken after
    // the outcome.
    QVERIFY(std::none_of(alert, told.end(), [&](const Told& event) {
        return event.box_shown && event.object == fixture.tool->progress;
    }));
    // What a reader reads of it: its title, and its text as its value.
    QCOMPARE(alert->class_name, QStringLiteral("QMessageBox"));
    QCOMPARE(alert->text, "Success|" + kSucceeded + "|");

    // Between runs a line is told as it is logged.
    told.clear();
    fixture.tool->log_message(QStringLiteral("between runs"));
    QVERIFY(!told.empty());
    QCOMPARE(told.front().object, log);
    QCOMPARE(told.front().type, QAccessible::TextInserted);
    QVERIFY(told.front().text.endsWith("] between runs" + QString(QChar::ParagraphSeparator)));
    QCOMPARE(told.front().position + told.front().text.size(), log->toPlainText().size());
}

void AccessibilityTest::tab_order() {
    ShownTool shown;
    ImageFiles files;
    USBUpdaterTool& tool = *shown.tool;
    const QList<QWidget*> without_start{tool.file_path, tool.browse_btn, tool.log_text,
                                        tool.detect_btn};
    QCOMPARE(tab_chain(tool, Qt::Key_Tab), without_start);

    browse(shown, files.write(image_of(1000)));
    QVERIFY(tool.upgrade_btn->isEnabled());
    const QList<QWidget*> forward = without_start + QList<QWidget*>{tool.upgrade_btn};
    QCOMPARE(tab_chain(tool, Qt::Key_Tab), forward);
    QList<QWidget*> backward{tool.file_path};
    for (qsizetype i = forward.size() - 1; i > 0; --i)
        backward << forward[i];
    QCOMPARE(tab_chain(tool, Qt::Key_Backtab), backward);
}

void AccessibilityTest::enter_and_space_press_buttons_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("presses");
    QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << 1;
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << 1;
    QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 1;
    QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << 0;
}

void AccessibilityTest::enter_and_space_press_buttons() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, presses);
    ShownTool shown;
    QPushButton* detect = shown.tool->detect_btn;
    detect->setFocus(Qt::TabFocusReason);
    const int searches = shown.usb.searches;

    QTest::keyClick(detect, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    QCOMPARE(shown.usb.searches, searches + presses);
}

void AccessibilityTest::log_selectable_and_paged_by_keyboard() {
    ShownTool shown;
    USBUpdaterTool& tool = *shown.tool;
    LogView* log = tool.log_text;
    for (int i = 0; i < 60; ++i)
        tool.log_message(QStringLiteral("line %1").arg(i));
    log->setFocus(Qt::TabFocusReason);
    const QString text = log->toPlainText();

    QTest::keyClick(log, Qt::Key_X);
    QTest::keyClick(log, Qt::Key_Backspace);
    QCOMPARE(log->toPlainText(), text);

    QScrollBar* scroll = log->verticalScrollBar();
    QCOMPARE(scroll->value(), scroll->maximum());
    QTest::keyClick(log, Qt::Key_PageUp);
    const int paged_up = scroll->value();
    QVERIFY(paged_up < scroll->maximum());
    QTest::keyClick(log, Qt::Key_PageUp);
    const int paged_up_twice = scroll->value();
    QVERIFY(paged_up_twice < paged_up);
    QTest::keyClick(log, Qt::Key_PageDown);
    QVERIFY(scroll->value() > paged_up_twice);

    // A line appended since still leaves the log selectable from the keyboard.
    tool.log_message(QStringLiteral("last line"));
    QTest::keySequence(log, QKeySequence::SelectAll);
    QTest::keySequence(log, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), log->toPlainText());
    QTest::keyClick(log, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(log, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(log->textCursor().selectedText(),
             log->document()->firstBlock().text() + QChar(0x2029));
}

// The log draws no frame of its own; a focus frame around its area shows that it has the focus.
void AccessibilityTest::log_shows_focus() {
    ShownTool shown;
    USBUpdaterTool& tool = *shown.tool;
    QFocusFrame* frame = tool.log_frame->findChild<QFocusFrame*>();
    QVERIFY(frame);
    QVERIFY(!frame->isVisible());

    tool.browse_btn->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tool.browse_btn, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), tool.log_text);
    QVERIFY(frame->isVisible());
    QVERIFY(frame->geometry().contains(tool.log_text->parentWidget()->geometry()));
    QVERIFY(tool.log_text->viewport()->rect().contains(tool.log_text->cursorRect()));

    QTest::keyClick(tool.log_text, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), tool.detect_btn);
    QVERIFY(!frame->isVisible());
}

int main(int argc, char** argv) {
    // Qt's "offscreen" platform has no accessibility layer; this one has.
    qputenv("QT_QPA_PLATFORM", "accessible-offscreen");
    QApplication app(argc, argv);
    AccessibilityTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_accessibility.moc"
