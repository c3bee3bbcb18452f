#include "tool_fixture.h"

#include <QLabel>
#include <QPushButton>

using namespace vk35r;
using namespace vk35r::testing;

class DetectionTest : public QObject {
    Q_OBJECT

private slots:
    void startup_reports_detection_data();
    void startup_reports_detection();
};

void DetectionTest::startup_reports_detection_data() {
    QTest::addColumn<int>("attached");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("first_line");
    QTest::newRow("attached") << 1 << "Device connected (VID: 0x0483, PID: 0x2025)"
                              << "Target device detected successfully";
    QTest::newRow("absent") << 0 << "Target device is not connected"
                            << "Target device not found";
}

void DetectionTest::startup_reports_detection() {
    QFETCH(int, attached);
    QFETCH(QString, status);
    QFETCH(QString, first_line);
    ToolFixture fixture(attached);
    QCOMPARE(fixture.tool->device_status->text(), status);
    QCOMPARE(fixture.log_lines(), QStringList{first_line});
    QVERIFY(!fixture.tool->upgrade_btn->isEnabled());
    QCOMPARE(fixture.tool->current_device() != nullptr, attached > 0);
}

QTEST_MAIN(DetectionTest)
#include "test_detection.moc"
