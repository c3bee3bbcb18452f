// --diagnose on the scripted USB layer and a made-up system: the device lines, the udev rules
// found, and the verdict with its fix for each way the device can be out of reach.

#include "diagnosis/diagnosis.h"
#include "fake_usb_layer.h"
#include "usb_link/device_ids.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

using namespace vk35r;
using namespace vk35r::testing;

// Runs diagnose() on a scripted FakeUsbLayer and on SystemFacts filled in by hand, then compares
// the returned status and the lines of the report with text written out here. A test builds its
// own System, changes the facts or installs rule files, attaches devices, and only then calls
// diagnose(), so no state passes from one test to the next. The last line of the report is taken
// as the verdict. Further tests call find_udev_rules() directly, hold the proposed rule and
// command against the packaged files, and query the real machine through this_system().
class DiagnosisTest : public QObject {
    Q_OBJECT

private slots:
    void no_device();
    void devices_that_can_be_opened();
    void device_that_cannot_be_opened_data();
    void device_that_cannot_be_opened();
    void one_of_two_cannot_be_opened();
    void devices_cannot_be_listed();
    void udev_rules_as_udev_reads_them();
    void proposed_rule_is_the_shipped_one();
    void manual_page_gives_the_tools_own_fix();
    void this_system_is_described();
};

namespace {

// The whole text an open reports. The expected lines keep just its middle, from
// LIBUSB_ERROR_ACCESS to the bracket that closes "(Access denied (insufficient permissions))", so
// the report must drop both the leading "opening USB device" part and the advice at the end.
const std::string kDenied = "opening USB device 0483:2025 failed: LIBUSB_ERROR_ACCESS (Access "
                            "denied (insufficient permissions)). On Linux, install "
                            "packaging/linux/60-vk35r.rules into /etc/udev/rules.d, reload udev "
                            "and attach the device again.";
// Spelled out instead of taken from apply_udev_rules_command(), so that a changed command fails
// these tests. Reloading alone affects later events; the trigger replays the add event for a
// device that is already attached.
const QString kApply =
    QStringLiteral("sudo udevadm control --reload-rules && sudo udevadm trigger --action=add "
                   "--subsystem-match=usb --attr-match=idVendor=0483 --attr-match=idProduct=2025");
// The uaccess tag gives access to the user who is active at the seat, so a login without a seat
// gains nothing from it. There is no newline at the end; a test that wants one appends it.
const QString kSeatRule =
    QStringLiteral("SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"0483\", "
                   "ATTR{idProduct}==\"2025\", TAG+=\"uaccess\"");
// Built from kSeatRule, which must stay defined above it: objects in one source file are
// initialized in the order of their definitions. The seat tag is kept, and the group access is
// added to it.
const QString kGroupRule = kSeatRule + QStringLiteral(", GROUP=\"plugdev\", MODE=\"0660\"");

// A Linux system with its udev rule directories in a temporary directory: etc, run and lib.
struct System {
    // Deletes the directory tree when the System goes out of scope, so the System has to live as
    // long as anything reads the paths in its facts.
    QTemporaryDir root;
    SystemFacts facts;

    System() {
        facts.tool_version = QStringLiteral("1.0.0");
        facts.qt_version = QStringLiteral("6.4.2");
        facts.libusb_version = QStringLiteral("1.0.26.11724");
        facts.operating_system = QStringLiteral("Debian GNU/Linux 12 (bookworm); kernel linux 6.1; "
                                                "x86_64");
        // Set by hand, not taken from the machine, so the udev part of the report is tested
        // wherever the test runs.
        facts.linux_checks = true;
        // The order is part of the setup: a file in etc hides one of the same name in lib, and the
        // report names the directories in this order.
        for (const char* name : {"etc", "run", "lib"}) {
            const std::filesystem::path directory =
                root.filePath(QLatin1String(name)).toStdString();
            std::filesystem::create_directory(directory);
            facts.rule_directories.push_back(directory);
        }
        facts.udev_running = true;
        facts.user = QStringLiteral("operator");
        facts.seat = QStringLiteral("seat0");
        // Without plugdev, so the default login needs usermod before a group rule helps it; a data
        // row can add the group.
        facts.groups = QStringList{QStringLiteral("operator")};
    }

    // Returns the full path, or an empty string if the file cannot be opened. The QFile closes as
    // the function returns, which flushes the text before diagnose() reads it. A second call with
    // the same names replaces the earlier content.
    QString install(const char* directory, const char* name, const QString& text) const {
        const QString path =
            root.filePath(QLatin1String(directory) + QLatin1Char('/') + QLatin1String(name));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(text.toUtf8());
        return path;
    }
};

// Splitting "a\nb\n" gives "a", "b" and an empty string. That empty end is removed, so the last
// entry is the last written line; a text without a final newline loses nothing.
QStringList lines_of(const Diagnosis& diagnosis) {
    QStringList lines = diagnosis.text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines;
}

// An empty report gives an empty list and so index -1, for which value() returns an empty string;
// the comparison then fails with a message instead of the program stopping on a bad index.
QString verdict_of(const Diagnosis& diagnosis) {
    return lines_of(diagnosis).value(lines_of(diagnosis).size() - 1);
}

} // namespace

void DiagnosisTest::no_device() {
    System system;
    FakeUsbLayer usb;
    const Diagnosis diagnosis = diagnose(usb, system.facts);
    // Status 3 is expected when no device can be upgraded: none attached, none that opens, or a
    // listing that fails. One device that opens is enough for 0.
    QCOMPARE(diagnosis.status, 3);
    const QStringList lines = lines_of(diagnosis);
    QCOMPARE(lines.mid(0, 5),
             (QStringList{QStringLiteral("Tool: vk35r-upgrade 1.0.0"), QStringLiteral("Qt: 6.4.2"),
                          QStringLiteral("libusb: 1.0.26.11724"),
                          QStringLiteral("Operating system: Debian GNU/Linux 12 (bookworm); "
                                         "kernel linux 6.1; x86_64"),
                          QStringLiteral("User: operator, at seat seat0, groups operator")}));
    QCOMPARE(lines[5], QStringLiteral("udev rule: none names 0483:2025 in %1/etc, %1/run and "
                                      "%1/lib")
                           .arg(system.root.path()));
    QCOMPARE(lines[6], QStringLiteral("udev daemon: running"));
    QCOMPARE(lines[7], QStringLiteral("Devices (USB 0483:2025): none attached"));
    // Five lines on the system, one on the rule, one on the daemon, one on the devices and the
    // verdict make nine, so no line for a single device may slip in.
    QCOMPARE(lines.size(), 9);
    QCOMPARE(verdict_of(diagnosis),
             QStringLiteral("Verdict: no device is attached. Fix: attach the VK35R in its upgrade "
                            "mode (lsusb -d 0483:2025 lists it then), and run 'vk35r-upgrade "
                            "--diagnose' again."));
}

void DiagnosisTest::devices_that_can_be_opened() {
    System system;
    // Placed in lib, the last directory searched, to show that a rule is found there when etc and
    // run are empty. The report gives its path and what it grants.
    const QString rule = system.install("lib", "60-vk35r.rules", kSeatRule + QLatin1Char('\n'));
    FakeUsbLayer usb;
    const auto held = usb.attach();
    // A kernel driver on interface 0 does not make the device unusable: its line mentions the
    // driver, and the verdict still counts it as ready.
    held->driver_active = true;
    const auto free = usb.attach();
    // With no serial number the line leaves out the whole "(serial ...)" part, not just the
    // number; compare the two expected lines below.
    free->serial.clear();

    const Diagnosis diagnosis = diagnose(usb, system.facts);

    QCOMPARE(diagnosis.status, 0);
    const QStringList lines = lines_of(diagnosis);
    QVERIFY2(lines.contains(QStringLiteral("udev rule: %1 (TAG+=\"uaccess\": the user at the "
                                           "seat)")
                                .arg(rule)),
             qPrintable(diagnosis.text));
    QVERIFY2(lines.contains(QStringLiteral("Devices (USB 0483:2025): 2 attached")),
             qPrintable(diagnosis.text));
    QVERIFY2(
        lines.contains(QStringLiteral("  001:002 port 1-1 VK35R (serial FAKE2): can be opened; a "
                                      "kernel driver holds interface 0 (the upgrade "
                                      "detaches it)")),
        qPrintable(diagnosis.text));
    QVERIFY2(
        lines.contains(QStringLiteral("  001:003 port 1-2 VK35R: can be opened; no kernel driver "
                                      "holds interface 0")),
        qPrintable(diagnosis.text));
    QCOMPARE(verdict_of(diagnosis),
             QStringLiteral("Verdict: ready, 001:002 and 001:003 can be upgraded. Fix: nothing to "
                            "fix; 'vk35r-upgrade --upgrade FILE --port PATH' or '--serial SN' "
                            "upgrades one, '--all' every one."));
    // Each device was opened and closed again, and nothing was sent or detached.
    for (const auto& device : {held, free}) {
        QCOMPARE(device->opens(), device->closes());
        QCOMPARE(device->received(), QByteArray());
        const std::vector<std::string> calls = device->calls();
        QCOMPARE(std::count(calls.begin(), calls.end(), "detach"), 0);
    }
    // The fake still has its driver after the diagnosis, which confirms by state what the call
    // list above shows by its absence of "detach".
    QVERIFY(held->driver_active);
}

// Qt Test pairs this with the test of the same name without "_data" and runs that test once per
// row. The rows vary the open error, the installed rule, the seat, the group and the daemon, and
// give the three pieces the verdict is put together from.
void DiagnosisTest::device_that_cannot_be_opened_data() {
    // The values of a row must follow in the order of these columns and have exactly these types,
    // as must the QFETCH lines in the test.
    QTest::addColumn<std::string>("error");
    QTest::addColumn<QString>("rule_file"); // "DIR/NAME=TEXT", or empty for none
    QTest::addColumn<bool>("at_seat");
    QTest::addColumn<bool>("in_plugdev");
    QTest::addColumn<bool>("udev_running");
    QTest::addColumn<QString>("reason"); // as the device's line and the verdict give it
    QTest::addColumn<QString>("why");    // what the verdict adds to it
    QTest::addColumn<QString>("fix");

    // What is left of kDenied once its opening words and its advice are cut away.
    const QString denied =
        QStringLiteral("LIBUSB_ERROR_ACCESS (Access denied (insufficient permissions))");
    // %1 takes the rule. The shell text puts it in single quotes because the rule itself contains
    // double quotes, and pipes it to "sudo tee" because a plain redirection would write with the
    // rights of the user.
    const QString install = QStringLiteral("echo '%1' | sudo tee /etc/udev/rules.d/60-vk35r.rules "
                                           "&& ") +
                            kApply;
    // Ends in "&&" so it can be put before an install command; the row for a login already in the
    // group leaves it out.
    const QString join = QStringLiteral("sudo usermod -aG plugdev operator && ");
    // Group membership is read at login, so usermod has no effect on the running session. It
    // therefore goes with the fixes that add the user to a group.
    const QString again = QStringLiteral(", then log out and in again");
    const QString seat_rule = QStringLiteral("lib/60-vk35r.rules=") + kSeatRule;

    // At a seat the uaccess tag is enough, so the fix installs the seat rule and asks for no
    // group.
    QTest::newRow("no rule, at a seat")
        << kDenied << QString() << true << false << true << denied
        << QStringLiteral(": the udev rule that gives access is not installed")
        << install.arg(kSeatRule);
    // Without a seat the tag grants nothing. The fix has three parts in order: join plugdev,
    // install the rule that names that group, then log in again.
    QTest::newRow("no rule, no seat")
        << kDenied << QString() << false << false << true << denied
        << QStringLiteral(": the udev rule that gives access is not installed, and this login has "
                          "no seat, so the rule must give a group access")
        << join + install.arg(kGroupRule) + again;
    // The groups are now operator and plugdev, so both the usermod and the new login drop out of
    // the fix, while the reason stays the same as in the row above.
    QTest::newRow("no rule, no seat, in the group")
        << kDenied << QString() << false << true << true << denied
        << QStringLiteral(": the udev rule that gives access is not installed, and this login has "
                          "no seat, so the rule must give a group access")
        << install.arg(kGroupRule);
    // The rule matches and the user is at the seat, yet the open is denied, so the conclusion is
    // that udev has not run the rule on this device. The fix applies it again and installs
    // nothing.
    QTest::newRow("rule for the seat, not applied yet")
        << kDenied << seat_rule << true << false << true << denied
        << QStringLiteral(": the udev rule ROOT/lib/60-vk35r.rules is installed but has not been "
                          "applied to the device yet")
        << kApply + QStringLiteral(" (or unplug the device and plug it in again)");
    // The fix writes the group rule to etc under the same file name, 60-vk35r.rules, so it hides
    // the seat rule in lib instead of competing with it.
    QTest::newRow("rule for the seat, no seat")
        << kDenied << seat_rule << false << false << true << denied
        << QStringLiteral(": the udev rule ROOT/lib/60-vk35r.rules gives access to the user at "
                          "the seat only, and this login has no seat")
        << join + install.arg(kGroupRule) + again;
    // Shows that a rule is found by its content: the file has another name and the rule uses ATTRS
    // where the packaged one uses ATTR. The group in the fix is bench, read from the rule, not the
    // default plugdev.
    QTest::newRow("rule for a group, not in it")
        << kDenied
        << QStringLiteral("etc/99-bench.rules=SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"0483\", "
                          "ATTRS{idProduct}==\"2025\", GROUP=\"bench\", MODE=\"0660\"")
        << false << false << true << denied
        << QStringLiteral(": the udev rule ROOT/etc/99-bench.rules gives the group bench access, "
                          "and this login is not in it")
        << QStringLiteral("sudo usermod -aG bench operator") + again;
    // The missing daemon outranks the rest: a matching rule is installed and the user is at a
    // seat, but neither is mentioned. The device node follows from the address, 001:002 giving
    // /dev/bus/usb/001/002.
    QTest::newRow("no udev daemon")
        << kDenied << seat_rule << true << false << false << denied
        << QStringLiteral(": no udev daemon runs here (as in most containers), so no udev rule "
                          "can give access")
        << QStringLiteral("sudo chmod a+rw /dev/bus/usb/001/002 (until the device is attached "
                          "again), or run the tool as root");
    // No rule is installed here either, but the verdict does not say so, since a missing rule
    // explains a denied access and not a busy device.
    QTest::newRow("busy")
        << std::string("opening USB device 0483:2025 failed: LIBUSB_ERROR_BUSY (Resource busy)")
        << QString() << true << false << true << QStringLiteral("LIBUSB_ERROR_BUSY (Resource busy)")
        << QStringLiteral(": another program holds it")
        << QStringLiteral("sudo fuser -v /dev/bus/usb/001/002 names it; end it, then run "
                          "'vk35r-upgrade --diagnose'");
    // The reason already tells what happened, so the verdict adds nothing between its closing
    // bracket and the full stop.
    QTest::newRow("gone")
        << std::string("opening USB device 0483:2025 failed: LIBUSB_ERROR_NO_DEVICE (No such "
                       "device (it may have been disconnected))")
        << QString() << true << false << true
        << QStringLiteral("LIBUSB_ERROR_NO_DEVICE (No such device (it may have been "
                          "disconnected))")
        << QString() << QStringLiteral("attach it again and run 'vk35r-upgrade --diagnose'");
    QTest::newRow("input/output error")
        << std::string("opening USB device 0483:2025 failed: LIBUSB_ERROR_IO (Input/Output Error)")
        << QString() << true << false << true
        << QStringLiteral("LIBUSB_ERROR_IO (Input/Output Error)") << QString()
        << QStringLiteral("unplug the device, plug it into another port or with another cable, "
                          "then run 'vk35r-upgrade --diagnose'");
}

void DiagnosisTest::device_that_cannot_be_opened() {
    QFETCH(std::string, error);
    QFETCH(QString, rule_file);
    QFETCH(bool, at_seat);
    QFETCH(bool, in_plugdev);
    QFETCH(bool, udev_running);
    QFETCH(QString, reason);
    QFETCH(QString, why);
    QFETCH(QString, fix);
    System system;
    if (!rule_file.isEmpty()) {
        // Cut at the first "=" only, because the rule text is full of them. For
        // "lib/60-vk35r.rules=SUBSYSTEM==..." the name has 18 characters, so the text starts at
        // index 19 and keeps its own "==".
        const QString where = rule_file.section(QLatin1Char('='), 0, 0);
        const QString text = rule_file.mid(where.size() + 1);
        // The qPrintable() pointers refer to temporaries that live until the end of the full
        // expression, so the whole call has to stay in one statement. An empty path means the rule
        // was not written, and the test stops there.
        QVERIFY(!system
                     .install(qPrintable(where.section(QLatin1Char('/'), 0, 0)),
                              qPrintable(where.section(QLatin1Char('/'), 1)),
                              text + QLatin1Char('\n'))
                     .isEmpty());
    }
    // An unset seat, not an empty name, is what stands for a login without one.
    if (!at_seat)
        system.facts.seat.reset();
    if (in_plugdev)
        system.facts.groups.append(QStringLiteral("plugdev"));
    system.facts.udev_running = udev_running;
    // The rows are built before this System and its temporary directory exist, so they carry the
    // word ROOT; it is replaced in the fetched copy.
    why.replace(QStringLiteral("ROOT"), system.root.path());
    FakeUsbLayer usb;
    const auto device = usb.attach();
    // The device is still listed and fails only when it is opened, so the report can give its
    // address and port along with the error.
    device->open_error = error;
    device->product.clear(); // as a listing shows a device it cannot open
    device->serial.clear();

    const Diagnosis diagnosis = diagnose(usb, system.facts);

    QCOMPARE(diagnosis.status, 3);
    QVERIFY2(lines_of(diagnosis).contains(QStringLiteral("  001:002 port 1-1: cannot be opened: ") +
                                          reason),
             qPrintable(diagnosis.text));
    // The three values are filled in by one arg() call, so a percent sign in one of them could not
    // be taken for a later placeholder. The full stop after the fix comes from this pattern, not
    // from the rows.
    QCOMPARE(verdict_of(diagnosis), QStringLiteral("Verdict: 001:002 cannot be opened (%1)%2. "
                                                   "Fix: %3.")
                                        .arg(reason, why, fix));
}

void DiagnosisTest::one_of_two_cannot_be_opened() {
    System system;
    FakeUsbLayer usb;
    usb.attach();
    // The second device attached, 001:003, is the one that fails; 001:002 opens normally.
    usb.attach()->open_error = kDenied;

    const Diagnosis diagnosis = diagnose(usb, system.facts);

    // One can be upgraded: the status says so, and the verdict names the other and its fix.
    QCOMPARE(diagnosis.status, 0);
    QVERIFY2(
        lines_of(diagnosis).contains(QStringLiteral("  001:003 port 1-2 VK35R (serial FAKE3): "
                                                    "cannot be opened: LIBUSB_ERROR_ACCESS (Access "
                                                    "denied (insufficient permissions))")),
        qPrintable(diagnosis.text));
    // Compared only as far as "echo '", as the rest of the fix is compared in full by the rows for
    // a single device.
    QVERIFY2(verdict_of(diagnosis).startsWith(QStringLiteral(
                 "Verdict: 001:002 can be upgraded, but 001:003 cannot be opened (LIBUSB_ERROR_"
                 "ACCESS (Access denied (insufficient permissions))): the udev rule that gives "
                 "access is not installed. Fix: echo '")),
             qPrintable(verdict_of(diagnosis)));
}

void DiagnosisTest::devices_cannot_be_listed() {
    System system;
    FakeUsbLayer usb;
    // Here the listing itself fails, so there are no devices to describe. The error appears whole
    // on the devices line, its opening words included, unlike an open error, which is shortened.
    usb.search_error = "listing USB devices failed: LIBUSB_ERROR_IO (Input/Output Error)";
    const Diagnosis diagnosis = diagnose(usb, system.facts);
    QCOMPARE(diagnosis.status, 3);
    QVERIFY2(lines_of(diagnosis).contains(QStringLiteral(
                 "Devices (USB 0483:2025): cannot be listed: listing USB devices failed: "
                 "LIBUSB_ERROR_IO (Input/Output Error)")),
             qPrintable(diagnosis.text));
    QVERIFY2(verdict_of(diagnosis).startsWith(
                 QStringLiteral("Verdict: libusb cannot list the USB devices. Fix: ")),
             qPrintable(diagnosis.text));
}

// A file in an earlier directory hides one of the same name in a later one; a directory that is
// another's other name is read once; comments and rules for other devices do not count.
void DiagnosisTest::udev_rules_as_udev_reads_them() {
    System system;
    // Holds nothing but a comment that names the device. It must not count as a rule, yet as a
    // file in etc it still hides the working rule of the same name in lib.
    system.install("etc", "60-vk35r.rules",
                   QStringLiteral("# ATTR{idVendor}==\"0483\", ATTR{idProduct}==\"2025\"\n"));
    system.install("lib", "60-vk35r.rules", kSeatRule);
    // The first line is for another vendor and has mode 0666. The mode 0660 expected below shows
    // that the values come from the line that matched and not from its neighbour.
    const QString other = system.install(
        "lib", "70-bench.rules",
        QStringLiteral("SUBSYSTEM==\"usb\", ATTR{idVendor}==\"1d50\", MODE=\"0666\"\n"
                       "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0483\", ATTR{idProduct}==\"2025\", "
                       "GROUP=\"bench\", MODE=\"0660\"\n"));
    // Contains a matching rule but its name does not end in .rules, so it must be passed over.
    system.install("lib", "README", kSeatRule);
    std::vector<std::filesystem::path> directories = system.facts.rule_directories;
    const std::filesystem::path alias = system.root.filePath(QStringLiteral("alias")).toStdString();
    // Links to lib, the last entry of the list, much as /lib is a link to /usr/lib on many
    // systems. The list is a copy, so the facts keep their three directories.
    std::filesystem::create_directory_symlink(directories.back(), alias);
    directories.push_back(alias);

    const std::vector<FoundRule> found = find_udev_rules(directories);

    // Must come before the uses of found[0]: a failed QCOMPARE leaves the function, so an empty
    // result is never indexed.
    QCOMPARE(found.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(found[0].path.string()), other);
    QVERIFY(!found[0].uaccess);
    QCOMPARE(found[0].group, QStringLiteral("bench"));
    QCOMPARE(found[0].mode, QStringLiteral("0660"));
}

void DiagnosisTest::proposed_rule_is_the_shipped_one() {
    // The macro must expand to a string literal, as it is joined to the path by the preprocessor.
    // The test reads the source tree, which therefore has to be present when it runs.
    QFile shipped(QStringLiteral(VK35R_SOURCE_DIR "/packaging/linux/60-vk35r.rules"));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    QStringList rules;
    // The loop runs over the list split() returns, which lives until the loop ends; the
    // temporaries it was made from are gone by then, but the list holds its own strings.
    for (const QString& line : QString::fromUtf8(shipped.readAll()).split(QLatin1Char('\n')))
        if (!line.startsWith(QLatin1Char('#')) && !line.trimmed().isEmpty())
            rules.append(line);
    // Comparing whole lists also fails when the packaged file gains a second rule, not just when
    // the one rule differs.
    QCOMPARE(rules, QStringList{proposed_udev_rule(false)});
    QCOMPARE(proposed_udev_rule(false), kSeatRule);
    QCOMPARE(proposed_udev_rule(true), kGroupRule);
}

// What a reader of the manual page copies into a shell is what the tool's own messages give: the
// rule that the package ships, and the command that applies it.
void DiagnosisTest::manual_page_gives_the_tools_own_fix() {
    QFile page(QStringLiteral(VK35R_SOURCE_DIR "/packaging/vk35r-upgrade.1"));
    QVERIFY(page.open(QIODevice::ReadOnly));
    // Undoes the markup of the page: "\-" is a plain minus, and "\e" prints the backslash that
    // continues a shell line. A command broken as "a \e", newline, two spaces, "b" becomes "a b",
    // the one-line form that the tool gives.
    const QString text = QString::fromUtf8(page.readAll())
                             .replace(QStringLiteral("\\-"), QStringLiteral("-"))
                             .replace(QStringLiteral(" \\e\n  "), QStringLiteral(" "));
    // The newlines on both sides demand a line of its own; the command inside a sentence, or with
    // words added, does not match.
    QVERIFY2(text.contains(QLatin1Char('\n') + apply_udev_rules_command() + QLatin1Char('\n')),
             qPrintable(apply_udev_rules_command()));
    QVERIFY2(text.contains(QLatin1Char('\n') + proposed_udev_rule(false) + QLatin1Char('\n')),
             qPrintable(proposed_udev_rule(false)));
    QVERIFY(text.contains(QStringLiteral("\n.I /usr/lib/udev/rules.d/60-vk35r.rules\n")));
}

void DiagnosisTest::this_system_is_described() {
    // The real machine, so the checks are limited to what does not depend on it: two versions
    // known to the build or to Qt, and fields that must not be empty.
    const SystemFacts facts = this_system();
    QCOMPARE(facts.tool_version, QStringLiteral(VK35R_VERSION));
    // Compared by its start, which leaves room for more text after the version number.
    QVERIFY(facts.qt_version.startsWith(QLatin1String(qVersion())));
    QVERIFY2(facts.libusb_version.startsWith(QLatin1String("1.")),
             qPrintable(facts.libusb_version));
    QVERIFY(!facts.operating_system.isEmpty());
    QVERIFY(!facts.user.isEmpty());
    QVERIFY(!facts.groups.isEmpty());
#ifdef __linux__
    QVERIFY(facts.linux_checks);
    // The directory for local rules has to come first, since an earlier directory hides files of
    // the same name in later ones.
    QCOMPARE(facts.rule_directories.front(), std::filesystem::path("/etc/udev/rules.d"));
#endif
}

// Creates a QCoreApplication without a GUI, so the test needs no display.
QTEST_GUILESS_MAIN(DiagnosisTest)
#include "test_diagnosis.moc"
