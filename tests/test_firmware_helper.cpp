#include "upgrade/firmware_helper.h"

#include <QTest>

#include <array>
#include <stdexcept>
#include <thread>

using namespace vk35r;

namespace {

QByteArray header(int step) {
    return QByteArray::fromHex("1F1B1F000001F0") + static_cast<char>(step);
}

// Bytes that differ from their neighbours and from the header, so that an off-by-one range
// shows.
QByteArray image_of(qsizetype size) {
    QByteArray image(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        image[i] = static_cast<char>(0x40 + (i * 7) % 181);
    return image;
}

} // namespace

class FirmwareHelperTest : public QObject {
    Q_OBJECT

private slots:
    void builds_frames_and_replies_data();
    void builds_frames_and_replies();
    void rejects_short_images_data();
    void rejects_short_images();
    void data_frame_is_the_callers_own_copy();
    void second_init_replaces_the_first();
    void one_instance_for_all_threads();
};

void FirmwareHelperTest::builds_frames_and_replies_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("data_frame");
    QTest::addColumn<QByteArray>("check_sum");

    // Below 12 bytes the check sum reaches back into the length field, which the data frame
    // does not carry.
    QTest::newRow("8 bytes: bare data header, check sum = length field")
        << QByteArray::fromHex("1122334455667788") << header(2) << QByteArray::fromHex("55667788");
    QTest::newRow("9 bytes") << QByteArray::fromHex("112233445566778899")
                             << header(2) + QByteArray::fromHex("99")
                             << QByteArray::fromHex("66778899");
    QTest::newRow("11 bytes") << QByteArray::fromHex("112233445566778899AABB")
                              << header(2) + QByteArray::fromHex("99AABB")
                              << QByteArray::fromHex("8899AABB");
    QTest::newRow("12 bytes") << QByteArray::fromHex("112233445566778899AABBCC")
                              << header(2) + QByteArray::fromHex("99AABBCC")
                              << QByteArray::fromHex("99AABBCC");
    const QByteArray large = image_of(1000);
    QTest::newRow("1000 bytes") << large << header(2) + large.mid(8) << large.right(4);
}

void FirmwareHelperTest::builds_frames_and_replies() {
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, data_frame);
    QFETCH(QByteArray, check_sum);
    const QByteArray original = image;

    FirmwareHelper& helper = FirmwareHelper::get_instance();
    helper.init(image);

    QCOMPARE(helper.get_cmd_head_flag(), header(0) + image.left(4));
    QCOMPARE(helper.get_cmd_head_length(), header(1) + image.mid(4, 4));
    QCOMPARE(helper.get_cmd_data_crc(), data_frame);
    QCOMPARE(helper.get_cmd_upgrade_head_response(), image.left(4));
    QCOMPARE(helper.get_cmd_upgrade_length_response(), image.mid(4, 4));
    QCOMPARE(helper.get_cmd_upgrade_datacrc_response(), check_sum);

    // The run's total is the image length plus 24: the frames must add up to it exactly.
    QCOMPARE(helper.get_cmd_head_flag().size() + helper.get_cmd_head_length().size() +
                 helper.get_cmd_data_crc().size(),
             image.size() + 24);
    // Building the data frame overwrites a header into a copy, never into the caller's image.
    QCOMPARE(image, original);
}

void FirmwareHelperTest::rejects_short_images_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("1 byte") << QByteArray::fromHex("11");
    QTest::newRow("7 bytes") << QByteArray::fromHex("11223344556677");
}

void FirmwareHelperTest::rejects_short_images() {
    QFETCH(QByteArray, image);
    FirmwareHelper& helper = FirmwareHelper::get_instance();
    helper.init(image_of(100));

    try {
        helper.init(image);
        QFAIL("init accepted a short image");
    } catch (const std::runtime_error& error) {
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("Firmware file is too short."));
    }
    // Frames of the earlier image must not survive into a run that goes on regardless.
    QVERIFY(helper.get_cmd_head_flag().isEmpty());
    QVERIFY(helper.get_cmd_head_length().isEmpty());
    QVERIFY(helper.get_cmd_data_crc().isEmpty());
    QVERIFY(helper.get_cmd_upgrade_head_response().isEmpty());
    QVERIFY(helper.get_cmd_upgrade_length_response().isEmpty());
    QVERIFY(helper.get_cmd_upgrade_datacrc_response().isEmpty());
}

void FirmwareHelperTest::data_frame_is_the_callers_own_copy() {
    const QByteArray image = image_of(3000);
    FirmwareHelper& helper = FirmwareHelper::get_instance();
    helper.init(image);
    const QByteArray expected = header(2) + image.mid(8);

    // Handing out the frame costs no copy of the image per call...
    const QByteArray first = helper.get_cmd_data_crc();
    const QByteArray second = helper.get_cmd_data_crc();
    QCOMPARE(first.constData(), second.constData());

    // ...yet writing into what was handed out leaves the instance's frame as it was.
    QByteArray changed = helper.get_cmd_data_crc();
    changed[8] = static_cast<char>(~changed[8]);
    changed.fill('\0', 16);
    changed.truncate(10);
    QCOMPARE(helper.get_cmd_data_crc(), expected);
    QCOMPARE(first, expected);
    QCOMPARE(image, image_of(3000));
}

void FirmwareHelperTest::second_init_replaces_the_first() {
    FirmwareHelper& helper = FirmwareHelper::get_instance();
    helper.init(image_of(2000));
    const QByteArray image = QByteArray::fromHex("A1A2A3A4B1B2B3B4C1C2");
    helper.init(image);

    QCOMPARE(helper.get_cmd_head_flag(), header(0) + QByteArray::fromHex("A1A2A3A4"));
    QCOMPARE(helper.get_cmd_head_length(), header(1) + QByteArray::fromHex("B1B2B3B4"));
    QCOMPARE(helper.get_cmd_data_crc(), header(2) + QByteArray::fromHex("C1C2"));
    QCOMPARE(helper.get_cmd_upgrade_head_response(), QByteArray::fromHex("A1A2A3A4"));
    QCOMPARE(helper.get_cmd_upgrade_length_response(), QByteArray::fromHex("B1B2B3B4"));
    QCOMPARE(helper.get_cmd_upgrade_datacrc_response(), QByteArray::fromHex("B3B4C1C2"));
}

void FirmwareHelperTest::one_instance_for_all_threads() {
    std::array<FirmwareHelper*, 4> seen{};
    std::array<std::thread, 4> threads;
    for (std::size_t i = 0; i < threads.size(); ++i)
        threads[i] = std::thread([&seen, i] { seen[i] = &FirmwareHelper::get_instance(); });
    for (std::thread& thread : threads)
        thread.join();
    for (FirmwareHelper* instance : seen)
        QCOMPARE(instance, &FirmwareHelper::get_instance());
}

QTEST_APPLESS_MAIN(FirmwareHelperTest)
#include "test_firmware_helper.moc"
