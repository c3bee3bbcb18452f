#include "usb_link/libusb_layer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <libusb.h>

#include <string>

using namespace vk35r;

class LibusbErrorsTest : public QObject {
    Q_OBJECT

private slots:
    void error_kinds_and_texts_data();
    void error_kinds_and_texts();
    void search_without_device();
    void access_hint_on_linux_data();
    void access_hint_on_linux();
};

void LibusbErrorsTest::error_kinds_and_texts_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("timeout");
    QTest::addColumn<bool>("stall");
    QTest::addColumn<quint64>("transferred");
    QTest::addColumn<bool>("access");
    QTest::newRow("time-out with partial count")
        << int(LIBUSB_ERROR_TIMEOUT) << true << false << quint64(512) << false;
    QTest::newRow("time-out, nothing moved")
        << int(LIBUSB_ERROR_TIMEOUT) << true << false << quint64(0) << false;
    QTest::newRow("stall with partial count")
        << int(LIBUSB_ERROR_PIPE) << false << true << quint64(1023) << false;
    QTest::newRow("device gone") << int(LIBUSB_ERROR_NO_DEVICE) << false << false << quint64(0)
                                 << false;
    QTest::newRow("input/output") << int(LIBUSB_ERROR_IO) << false << false << quint64(4) << false;
    QTest::newRow("overflow") << int(LIBUSB_ERROR_OVERFLOW) << false << false << quint64(0)
                              << false;
    QTest::newRow("busy") << int(LIBUSB_ERROR_BUSY) << false << false << quint64(0) << false;
    QTest::newRow("access denied")
        << int(LIBUSB_ERROR_ACCESS) << false << false << quint64(0) << true;
}

void LibusbErrorsTest::error_kinds_and_texts() {
    QFETCH(int, code);
    QFETCH(bool, timeout);
    QFETCH(bool, stall);
    QFETCH(quint64, transferred);
    QFETCH(bool, access);
    const std::string attempted = "bulk write to bulk OUT endpoint 0x01";

    bool thrown = false;
    try {
        throw_libusb_error(code, attempted, transferred);
    } catch (const UsbFailure& failure) {
        thrown = true;
        // The retry loops tell the two kinds apart by type: exactly one must match.
        QCOMPARE(dynamic_cast<const UsbTimeout*>(&failure) != nullptr, timeout);
        QCOMPARE(dynamic_cast<const UsbError*>(&failure) != nullptr, !timeout);
        // A stall is an error that the retry loops clear before they try again.
        QCOMPARE(dynamic_cast<const UsbStall*>(&failure) != nullptr, stall);
        QCOMPARE(quint64(failure.transferred()), transferred);
        const QString text = QString::fromUtf8(failure.what());
        QVERIFY2(text.contains(QString::fromStdString(attempted)), qPrintable(text));
        QVERIFY2(text.contains(QString::fromUtf8(libusb_error_name(code))), qPrintable(text));
        // Access denied, and only that, says what to do about it on this system.
#ifdef __APPLE__
        const QStringList advice{QStringLiteral("another program may hold the device")};
#else
        const QStringList advice{QStringLiteral("udev"), QStringLiteral("rules")};
#endif
        for (const QString& word : advice)
            QVERIFY2(text.contains(word) == access, qPrintable(text));
    }
    QVERIFY(thrown);
}

void LibusbErrorsTest::search_without_device() {
    // No device with these ids is attached here. libusb may not even start in a container
    // without a USB bus; either way the search must neither crash nor hand out a handle.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            LibusbLayer usb;
            QVERIFY(usb.open_first(0x0483, 0x2025) == nullptr);
        } catch (const UsbError& error) {
            QVERIFY(std::string(error.what()).size() > 0);
        }
    }
}

void LibusbErrorsTest::access_hint_on_linux_data() {
    QTest::addColumn<QString>("executable"); // under a scratch folder; empty: unknown
    QTest::addColumn<QString>("rule");       // made under the scratch folder; empty: none
    QTest::addColumn<bool>("installed");
    const QString rule = QStringLiteral("usr/lib/udev/rules.d/60-vk35r.rules");
    QTest::newRow("built in the source tree") << "src/build/vk35r-upgrade"
                                              << "" << false;
    QTest::newRow("installed with its rule") << "usr/bin/vk35r-upgrade" << rule << true;
    QTest::newRow("installed elsewhere with its rule")
        << "opt/vk35r/bin/vk35r-upgrade"
        << "opt/vk35r/lib/udev/rules.d/60-vk35r.rules" << true;
    QTest::newRow("in a bin folder without the rule") << "usr/bin/vk35r-upgrade"
                                                      << "" << false;
    QTest::newRow("rule of another prefix") << "usr/local/bin/vk35r-upgrade" << rule << false;
    QTest::newRow("not in a bin folder") << "usr/libexec/vk35r-upgrade" << rule << false;
    QTest::newRow("a folder in the rule's place")
        << "usr/bin/vk35r-upgrade" << rule + QStringLiteral("/") << false;
    QTest::newRow("executable unknown") << ""
                                        << "" << false;
}

void LibusbErrorsTest::access_hint_on_linux() {
#if !defined(__linux__)
    QSKIP("the udev rule is Linux advice");
#endif
    QFETCH(QString, executable);
    QFETCH(QString, rule);
    QFETCH(bool, installed);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString rule_path = scratch.filePath(rule);
    if (rule.endsWith(QLatin1Char('/'))) {
        QVERIFY(QDir().mkpath(rule_path));
    } else if (!rule.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(rule_path).path()));
        QFile file(rule_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const std::filesystem::path program =
        executable.isEmpty() ? std::filesystem::path()
                             : std::filesystem::path(scratch.filePath(executable).toStdString());

    const QString hint = QString::fromStdString(access_denied_hint(program));

    if (installed)
        QCOMPARE(hint, QStringLiteral(". The udev rule ") + rule_path +
                           QStringLiteral(" grants access to the device once it applies: unplug "
                                          "the device and plug it in again."));
    else
        QCOMPARE(hint, QStringLiteral(". On Linux, the package's udev rule "
                                      "/usr/lib/udev/rules.d/60-vk35r.rules grants access: "
                                      "install the package, apply the rule with 'sudo udevadm "
                                      "control --reload-rules && sudo udevadm trigger "
                                      "--action=add --subsystem-match=usb "
                                      "--attr-match=idVendor=0483 --attr-match=idProduct=2025', "
                                      "and attach the device again; 'vk35r-upgrade --diagnose' "
                                      "tells more."));
}

QTEST_GUILESS_MAIN(LibusbErrorsTest)
#include "test_libusb_errors.moc"
