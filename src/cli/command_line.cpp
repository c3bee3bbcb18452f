#include "cli/command_line.h"

#include "cli/bus_address.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace vk35r {
namespace {

const QString kProgram = QStringLiteral("vk35r-upgrade");

QString dashed(const QCommandLineOption& option) {
    return QStringLiteral("--") + option.names().constFirst();
}

// What is wrong with the options beside the mode, or nothing.
QString check_companions(const QCommandLineParser& parser, const CommandLine& result,
                         const QCommandLineOption& upgrade, const QCommandLineOption& list,
                         const QCommandLineOption& all, const QCommandLineOption& station) {
    struct Companion {
        QString option;
        bool given;
        bool allowed;
        QString goes_with;
    };
    const bool upgrading = parser.isSet(upgrade);
    const Companion companions[] = {
        {QStringLiteral("--json"), result.json, parser.isSet(list), QStringLiteral("--list")},
        {QStringLiteral("--device"), result.device.has_value(), upgrading,
         QStringLiteral("--upgrade")},
        {QStringLiteral("--port"), !result.port.isEmpty(), upgrading, QStringLiteral("--upgrade")},
        {QStringLiteral("--serial"), !result.serial.isEmpty(), upgrading,
         QStringLiteral("--upgrade")},
        {QStringLiteral("--all"), result.all, upgrading, QStringLiteral("--upgrade")},
        {QStringLiteral("--report"), !result.report.isEmpty(), upgrading,
         QStringLiteral("--upgrade")},
        {QStringLiteral("--sha256"), !result.sha256.isEmpty(), upgrading,
         QStringLiteral("--upgrade")},
        {QStringLiteral("--log-dir"), !result.log_dir.isEmpty(),
         parser.isSet(all) || parser.isSet(station),
         QStringLiteral("--upgrade FILE --all or --station")},
        {QStringLiteral("--station"), result.station, upgrading, QStringLiteral("--upgrade")},
        {QStringLiteral("--count"), result.count > 0, result.station,
         QStringLiteral("--upgrade FILE --station")},
        {QStringLiteral("--restart-window"), parser.isSet(QStringLiteral("restart-window")),
         result.station, QStringLiteral("--upgrade FILE --station")},
    };
    for (const Companion& companion : companions)
        if (companion.given && !companion.allowed)
            return QStringLiteral("%1 goes with %2.").arg(companion.option, companion.goes_with);
    QStringList targets;
    if (result.device)
        targets.append(QStringLiteral("--device"));
    if (!result.port.isEmpty())
        targets.append(QStringLiteral("--port"));
    if (!result.serial.isEmpty())
        targets.append(QStringLiteral("--serial"));
    if (targets.size() > 1)
        return QStringLiteral("%1 cannot be combined: give one of --device, --port and --serial.")
            .arg(targets.join(QStringLiteral(" and ")));
    if (result.station && result.all)
        return QStringLiteral("--station and --all cannot be combined.");
    if (result.station && result.device)
        return QStringLiteral("--device cannot go with --station: a unit's address changes with "
                              "every attach; give --port or --serial.");
    if (result.all && !targets.isEmpty())
        return QStringLiteral("--all flashes every attached device; it cannot be combined with "
                              "%1.")
            .arg(targets.constFirst());
    return {};
}

} // namespace

CommandLine parse_command_line(const QStringList& arguments) {
    QCommandLineParser parser;
    const QCommandLineOption help(QStringLiteral("help"));
    const QCommandLineOption version(QStringLiteral("version"));
    const QCommandLineOption list(QStringLiteral("list"));
    const QCommandLineOption diagnose(QStringLiteral("diagnose"));
    const QCommandLineOption station(QStringLiteral("station"));
    const QCommandLineOption count(QStringLiteral("count"), QString(), QStringLiteral("N"));
    const QCommandLineOption restart_window(QStringLiteral("restart-window"), QString(),
                                            QStringLiteral("SECONDS"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption upgrade(QStringLiteral("upgrade"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption device(QStringLiteral("device"), QString(),
                                    QStringLiteral("BUS:ADDR"));
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("PATH"));
    const QCommandLineOption serial(QStringLiteral("serial"), QString(), QStringLiteral("SN"));
    const QCommandLineOption all(QStringLiteral("all"));
    const QCommandLineOption log_dir(QStringLiteral("log-dir"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption report(QStringLiteral("report"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption sha256(QStringLiteral("sha256"), QString(), QStringLiteral("HEX"));
    // Given by --all to the run of each unit it starts.
    QCommandLineOption events_fd(QStringLiteral("unit-events-fd"), QString(), QStringLiteral("FD"));
    events_fd.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({help, version, list, json, upgrade, device, port, serial, all, log_dir,
                       report, sha256, events_fd, diagnose, station, count, restart_window});

    CommandLine result;
    // QCommandLineParser takes the program's name first.
    if (!parser.parse(QStringList{kProgram} + arguments)) {
        result.error = parser.errorText();
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.error = QStringLiteral("unexpected argument '%1'.")
                           .arg(parser.positionalArguments().constFirst());
        return result;
    }
    const std::pair<const QCommandLineOption*, CommandLine::Mode> modes[] = {
        {&help, CommandLine::Mode::help},         {&version, CommandLine::Mode::version},
        {&list, CommandLine::Mode::list},         {&upgrade, CommandLine::Mode::upgrade},
        {&diagnose, CommandLine::Mode::diagnose},
    };
    QStringList given;
    for (const auto& [option, mode] : modes) {
        if (!parser.isSet(*option))
            continue;
        given.append(dashed(*option));
        result.mode = mode;
    }
    if (given.size() > 1) {
        result.error =
            QStringLiteral("%1 cannot be combined.").arg(given.join(QStringLiteral(" and ")));
        return result;
    }
    for (const QCommandLineOption* option : std::initializer_list<const QCommandLineOption*>{
             &upgrade, &device, &port, &serial, &log_dir, &report, &sha256, &events_fd, &count,
             &restart_window}) {
        if (parser.values(*option).size() > 1) {
            result.error = QStringLiteral("%1 is given more than once.").arg(dashed(*option));
            return result;
        }
    }
    for (const QCommandLineOption* option : {&port, &serial, &log_dir, &report, &sha256}) {
        if (parser.isSet(*option) && parser.value(*option).isEmpty()) {
            result.error = QStringLiteral("%1 needs a value.").arg(dashed(*option));
            return result;
        }
    }
    result.json = parser.isSet(json);
    result.station = parser.isSet(station);
    if (parser.isSet(count)) {
        bool number = false;
        result.count = parser.value(count).toInt(&number);
        if (!number || result.count < 1) {
            result.error = QStringLiteral("--count takes a number of units from 1 on, not '%1'.")
                               .arg(parser.value(count));
            return result;
        }
    }
    if (parser.isSet(restart_window)) {
        bool number = false;
        result.restart_window_seconds = parser.value(restart_window).toInt(&number);
        if (!number || result.restart_window_seconds < 0) {
            result.error =
                QStringLiteral("--restart-window takes a number of seconds from 0 on, not '%1'.")
                    .arg(parser.value(restart_window));
            return result;
        }
    }
    result.all = parser.isSet(all);
    result.port = parser.value(port);
    result.serial = parser.value(serial);
    result.log_dir = parser.value(log_dir);
    result.report = parser.value(report);
    if (parser.isSet(device)) {
        result.device = parse_bus_address(parser.value(device));
        if (!result.device) {
            result.error = QStringLiteral("--device takes BUS:ADDR as --list shows it, e.g. "
                                          "001:002 or 1:2, not '%1'.")
                               .arg(parser.value(device));
            return result;
        }
    }
    if (parser.isSet(sha256)) {
        static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
        if (!hex.match(parser.value(sha256)).hasMatch()) {
            result.error = QStringLiteral("--sha256 takes the 64 hexadecimal digits of the "
                                          "image's SHA-256, not '%1'.")
                               .arg(parser.value(sha256));
            return result;
        }
        result.sha256 = parser.value(sha256).toLower();
    }
    if (parser.isSet(events_fd)) {
        bool number = false;
        result.events_fd = parser.value(events_fd).toInt(&number);
        if (!number || result.events_fd < 0) {
            result.error = QStringLiteral("--unit-events-fd takes a file descriptor.");
            return result;
        }
    }
    if (parser.isSet(upgrade)) {
        result.file = parser.value(upgrade);
        if (result.file.isEmpty()) {
            result.error = QStringLiteral("--upgrade needs the path of a firmware file.");
            return result;
        }
    }
    result.error = check_companions(parser, result, upgrade, list, all, station);
    return result;
}

QString usage_text() {
    return QStringLiteral(
        "Usage: vk35r-upgrade --upgrade FILE [TARGET] [--sha256 HEX] [--report FILE]\n"
        "       vk35r-upgrade --upgrade FILE --all [--log-dir DIR] [--sha256 HEX]\n"
        "                     [--report FILE]\n"
        "       vk35r-upgrade --upgrade FILE --station [--port PATH | --serial SN]\n"
        "                     [--count N] [--restart-window SECONDS] [--log-dir DIR]\n"
        "                     [--report FILE] [--sha256 HEX]\n"
        "       vk35r-upgrade --list [--json]\n"
        "       vk35r-upgrade [--diagnose | --help | --version]\n"
        "Upgrades the firmware of a VK35R (USB 0483:2025).\n"
        "\n"
        "Without arguments the tool opens its window.\n"
        "  --upgrade FILE      send the image in FILE, without a window, to the first\n"
        "                      device found or to the TARGET:\n"
        "  --device BUS:ADDR     the device at BUS:ADDR (001:002 or 1:2)\n"
        "  --port PATH           the device plugged into port PATH (1-1.4)\n"
        "  --serial SN           the device with serial number SN\n"
        "  --all               every attached device at once; one line each at the end:\n"
        "                      PASS or FAIL, device, port, serial, time, reason\n"
        "  --station           flash each device once as it is plugged in, until\n"
        "                      Ctrl+C; a PASS or FAIL line each; --port or --serial\n"
        "                      limit it to one socket or unit\n"
        "  --count N           with --station: end after N units flashed\n"
        "  --restart-window SECONDS\n"
        "                      with --station: a unit that confirmed the image and comes\n"
        "                      back to its port within SECONDS (30) is not flashed again\n"
        "  --log-dir DIR       with --all or --station: each device's log in a file of DIR\n"
        "  --report FILE       append one JSON line per device run to FILE\n"
        "  --sha256 HEX        refuse an image whose SHA-256 is not HEX\n"
        "  --list              list the attached devices: BUS:ADDR, port, product, serial\n"
        "  --json              with --list: one JSON array\n"
        "  --diagnose          versions, each device's access, and what to fix\n"
        "  --help              show this help and exit\n"
        "  --version           show the version and exit\n"
        "\n"
        "The log goes to standard output, message boxes and errors to standard\n"
        "error. Exit status: 0 upgraded and verified (every device, with --all), 1 a run\n"
        "failed, 2 bad command line, 3 no device or no access to it, 4 unusable file;\n"
        "130, 143 or 129 stopped by SIGINT, SIGTERM or SIGHUP.\n"
        "\n"
        "See vk35r-upgrade(1) for more, and for access to the device.\n");
}

QString tool_version() {
    return QStringLiteral(VK35R_VERSION);
}

QString version_text() {
    return kProgram + QLatin1Char(' ') + tool_version() + QLatin1Char('\n');
}

} // namespace vk35r
