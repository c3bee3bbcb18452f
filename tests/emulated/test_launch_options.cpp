#include "launch_options.h"

#include <QStringList>
#include <QTest>

using namespace vk35r::emulated;

Q_DECLARE_METATYPE(DeviceScript)

class LaunchOptionsTest : public QObject {
    Q_OBJECT

private slots:
    void valid_command_lines_data();
    void valid_command_lines();
    void invalid_command_lines_data();
    void invalid_command_lines();
    void library_for_the_program();
    void devices_on_the_bus();
};

namespace {

LaunchOptions parse(const QStringList& arguments) {
    std::vector<std::string> strings;
    for (const QString& argument : arguments)
        strings.push_back(argument.toStdString());
    return parse_launch_options(strings);
}

} // namespace

void LaunchOptionsTest::valid_command_lines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<DeviceScript>("script");
    QTest::addColumn<QString>("wire");
    QTest::addColumn<QStringList>("command");

    QTest::newRow("healthy device") << QStringList{"--", "tool", "--demo"} << DeviceScript{} << ""
                                    << QStringList{"tool", "--demo"};
    QTest::newRow("every knob") << QStringList{"--high-speed",
                                               "--wrong-reply=1",
                                               "--no-reply=3",
                                               "--split-replies",
                                               "--write-error=4+",
                                               "--partial-write=5:300",
                                               "--gone-at=9",
                                               "--kernel-driver",
                                               "--pace=full",
                                               "--wire=out.bin",
                                               "--",
                                               "tool"}
                                << DeviceScript{.speed = BusSpeed::high,
                                                .wrong_reply_step = 1,
                                                .silent_step = 3,
                                                .split_replies = true,
                                                .failing_write = 4,
                                                .write_fault_repeats = true,
                                                .write_fault = WriteFault::io_error,
                                                .partial_write = 5,
                                                .partial_write_accepted = 300,
                                                .gone_at_transfer = 9,
                                                .kernel_driver_bound = true,
                                                .pace_per_byte = kFullSpeedPacePerByte}
                                << "out.bin" << QStringList{"tool"};
    QTest::newRow("one stall") << QStringList{"--write-stall=2", "--", "tool"}
                               << DeviceScript{.failing_write = 2, .write_fault = WriteFault::stall}
                               << "" << QStringList{"tool"};
    QTest::newRow("one read stall")
        << QStringList{"--read-stall=3", "--", "tool"} << DeviceScript{.stalling_read = 3} << ""
        << QStringList{"tool"};
    QTest::newRow("pace in nanoseconds")
        << QStringList{"--pace=20", "--", "tool"}
        << DeviceScript{.pace_per_byte = std::chrono::nanoseconds(20)} << "" << QStringList{"tool"};
    QTest::newRow("serial of any bytes")
        << QStringList{"--serial-hex=1b5b324b000dff7f", "--", "tool"}
        << DeviceScript{.serial = std::string("\x1b[2K\0\r\xff\x7f", 8)} << ""
        << QStringList{"tool"};
    QTest::newRow("devices the host cannot open")
        << QStringList{"--no-access", "--silent-control", "--", "tool"}
        << DeviceScript{.silent_control = true, .host_refused = true} << "" << QStringList{"tool"};
    QTest::newRow("an address given out again")
        << QStringList{"--address=2", "--root-port=3", "--", "tool"}
        << DeviceScript{.root_port = 3, .address = 2} << "" << QStringList{"tool"};
    QTest::newRow("hostile descriptors") << QStringList{"--interface=1",
                                                        "--endpoints=in",
                                                        "--endpoint-type=interrupt",
                                                        "--alt-settings=3",
                                                        "--max-packet=8",
                                                        "--odd-strings",
                                                        "--long-replies",
                                                        "--garbage-control",
                                                        "--",
                                                        "tool"}
                                         << DeviceScript{.interface_number = 1,
                                                         .endpoints = EndpointSet::in_only,
                                                         .endpoint_type = 3,
                                                         .alternate_settings = 3,
                                                         .max_packet = 8,
                                                         .odd_strings = true,
                                                         .long_replies = true,
                                                         .garbage_control = true}
                                         << "" << QStringList{"tool"};
    QTest::newRow("only OUT, isochronous, wMaxPacketSize 0")
        << QStringList{"--endpoints=out", "--endpoint-type=isochronous", "--max-packet=0", "--",
                       "tool"}
        << DeviceScript{.endpoints = EndpointSet::out_only, .endpoint_type = 1, .max_packet = 0}
        << "" << QStringList{"tool"};
    QTest::newRow("options after -- belong to the program")
        << QStringList{"--", "tool", "--high-speed"} << DeviceScript{} << ""
        << QStringList{"tool", "--high-speed"};
}

void LaunchOptionsTest::valid_command_lines() {
    QFETCH(QStringList, arguments);
    QFETCH(DeviceScript, script);
    QFETCH(QString, wire);
    QFETCH(QStringList, command);

    const LaunchOptions options = parse(arguments);

    QCOMPARE(QString::fromStdString(options.error), QString());
    QVERIFY(options.script == script);
    QCOMPARE(QString::fromStdString(options.wire_path), wire);
    QStringList parsed_command;
    for (const std::string& argument : options.command)
        parsed_command.append(QString::fromStdString(argument));
    QCOMPARE(parsed_command, command);
}

void LaunchOptionsTest::invalid_command_lines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no program") << QStringList{"--high-speed", "--"};
    QTest::newRow("no --") << QStringList{"tool"};
    QTest::newRow("unknown option") << QStringList{"--fast", "--", "tool"};
    QTest::newRow("step 0") << QStringList{"--wrong-reply=0", "--", "tool"};
    QTest::newRow("step 4") << QStringList{"--no-reply=4", "--", "tool"};
    QTest::newRow("write 0") << QStringList{"--write-error=0", "--", "tool"};
    QTest::newRow("no byte count") << QStringList{"--partial-write=3", "--", "tool"};
    QTest::newRow("not a number") << QStringList{"--gone-at=x", "--", "tool"};
    QTest::newRow("unknown pace") << QStringList{"--pace=slow", "--", "tool"};
    QTest::newRow("value for a switch") << QStringList{"--high-speed=1", "--", "tool"};
    QTest::newRow("serial in odd hex") << QStringList{"--serial-hex=1b5", "--", "tool"};
    QTest::newRow("serial not in hex") << QStringList{"--serial-hex=zz", "--", "tool"};
    QTest::newRow("no wire file") << QStringList{"--wire=", "--", "tool"};
    QTest::newRow("no library to preload") << QStringList{"--preload=", "--", "tool"};
    QTest::newRow("too many devices") << QStringList{"--devices=9", "--", "tool"};
    QTest::newRow("negative devices") << QStringList{"--devices=-1", "--", "tool"};
    QTest::newRow("knob of a device not there")
        << QStringList{"--devices=2", "3:--wrong-reply=1", "--", "tool"};
    QTest::newRow("device 0") << QStringList{"0:--wrong-reply=1", "--", "tool"};
    QTest::newRow("launcher option for one device")
        << QStringList{"--devices=2", "2:--wire=w", "--", "tool"};
    QTest::newRow("root port 0") << QStringList{"--root-port=0", "--", "tool"};
    QTest::newRow("root port 128") << QStringList{"--root-port=128", "--", "tool"};
    QTest::newRow("address of the root hub") << QStringList{"--address=1", "--", "tool"};
    QTest::newRow("address 128") << QStringList{"--address=128", "--", "tool"};
    QTest::newRow("interface 256") << QStringList{"--interface=256", "--", "tool"};
    QTest::newRow("endpoints of neither direction")
        << QStringList{"--endpoints=none", "--", "tool"};
    QTest::newRow("unknown endpoint type") << QStringList{"--endpoint-type=fast", "--", "tool"};
    QTest::newRow("no alternate setting") << QStringList{"--alt-settings=0", "--", "tool"};
    QTest::newRow("wMaxPacketSize over 1024") << QStringList{"--max-packet=1025", "--", "tool"};
    QTest::newRow("unknown knob for one device")
        << QStringList{"--devices=2", "2:--fast", "--", "tool"};
}

void LaunchOptionsTest::invalid_command_lines() {
    QFETCH(QStringList, arguments);
    QVERIFY(!parse(arguments).error.empty());
}

void LaunchOptionsTest::library_for_the_program() {
    const LaunchOptions options =
        parse({"--pace=full", "--preload=/opt/driver.so", "--", "tool", "--preload=x"});

    QCOMPARE(QString::fromStdString(options.error), QString());
    QCOMPARE(QString::fromStdString(options.preload), QStringLiteral("/opt/driver.so"));
    QVERIFY(options.script == DeviceScript{.pace_per_byte = kFullSpeedPacePerByte});
    QCOMPARE(options.command.size(), 2u);
    QCOMPARE(parse({"--", "tool"}).preload, std::string());
}

void LaunchOptionsTest::devices_on_the_bus() {
    QCOMPARE(parse({"--", "tool"}).devices, 1);
    QCOMPARE(parse({"--devices=0", "--", "tool"}).devices, 0);
    const LaunchOptions three = parse({"--devices=3", "--wrong-reply=2", "--", "tool"});
    QCOMPARE(QString::fromStdString(three.error), QString());
    QCOMPARE(three.devices, 3);
    QVERIFY(three.script == DeviceScript{.wrong_reply_step = 2});
    QCOMPARE(three.device_scripts.size(), 3u);
    for (const DeviceScript& script : three.device_scripts)
        QVERIFY(script == three.script);

    // A device's own knobs go on top of those of every device, whatever their order.
    const LaunchOptions one_wrong =
        parse({"2:--wrong-reply=3", "--devices=3", "--pace=full", "3:--no-reply=1", "--", "tool"});
    QCOMPARE(QString::fromStdString(one_wrong.error), QString());
    QCOMPARE(one_wrong.device_scripts.size(), 3u);
    const DeviceScript paced{.pace_per_byte = kFullSpeedPacePerByte};
    QVERIFY(one_wrong.device_scripts[0] == paced);
    QVERIFY(one_wrong.device_scripts[1] ==
            (DeviceScript{.wrong_reply_step = 3, .pace_per_byte = kFullSpeedPacePerByte}));
    QVERIFY(one_wrong.device_scripts[2] ==
            (DeviceScript{.silent_step = 1, .pace_per_byte = kFullSpeedPacePerByte}));
    QCOMPARE(parse({"--devices=2", "2:--root-port=7", "--", "tool"}).device_scripts[1].root_port,
             7);
}

QTEST_APPLESS_MAIN(LaunchOptionsTest)
#include "test_launch_options.moc"
