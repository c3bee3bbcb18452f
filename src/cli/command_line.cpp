#include "cli/command_line.h"

#include "cli/bus_address.h"
#include "cli/device_text.h"
#include "cli/image_check.h"
#include "usb_link/device_ids.h"

#include <QCommandLineParser>

namespace vk35r {
namespace {

const QString kProgram = QStringLiteral("vk35r-upgrade");

// Where the help of an option begins on its line.
constexpr qsizetype kHelpColumn = 22;

QString dashed(const QString& name) {
    return QStringLiteral("--") + name;
}

// What is wrong with the options beside the mode, or nothing.
QString check_companions(const QCommandLineParser& parser, const CommandLine& result) {
    const QString upgrade = QStringLiteral("upgrade");
    struct Companion {
        QString option;
        bool given;
        bool allowed;
        QString goes_with;
    };
    const bool upgrading = parser.isSet(upgrade);
    const Companion companions[] = {
        {QStringLiteral("--json"), result.json, parser.isSet(QStringLiteral("list")),
         QStringLiteral("--list")},
        {QStringLiteral("--device"), result.device.has_value(), upgrading,
         QStringLiteral("--upgrade")},
        {QStringLiteral("--port"), !result.port.isEmpty(), upgrading, QStringLiteral("--upgrade")},
        {QStringLiteral("--serial"), !result.serial.isEmpty(), upgrading,
         QStringLiteral("--upgrade")},
        {QStringLiteral("--all"), result.all, upgrading, QStringLiteral("--upgrade")},
        {QStringLiteral("--report"), !result.report.isEmpty(), upgrading,
         QStringLiteral("--upgrade")},
        {QStringLiteral("--station-name"), !result.station_name.isEmpty(), !result.report.isEmpty(),
         QStringLiteral("--report")},
        {QStringLiteral("--sha256"), !result.sha256.isEmpty(), upgrading,
         QStringLiteral("--upgrade")},
        {QStringLiteral("--log-dir"), !result.log_dir.isEmpty(), result.all || result.station,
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

const std::vector<OptionEntry>& option_table() {
    static const std::vector<OptionEntry> table{
        {QStringLiteral("upgrade"),
         QStringLiteral("FILE"),
         {QStringLiteral("send the image in FILE, without a window, to the one"),
          QStringLiteral("device attached or to the TARGET:")}},
        {QStringLiteral("device"),
         QStringLiteral("BUS:ADDR"),
         {QStringLiteral("the device at BUS:ADDR (001:002 or 1:2)")},
         true},
        {QStringLiteral("port"),
         QStringLiteral("PATH"),
         {QStringLiteral("the device plugged into port PATH (1-1.4)")},
         true},
        {QStringLiteral("serial"),
         QStringLiteral("SN"),
         {QStringLiteral("the device with serial number SN")},
         true},
        {QStringLiteral("all"),
         {},
         {QStringLiteral("every attached device at once; one line each at the end:"),
          QStringLiteral("PASS or FAIL, device, port, serial, time, reason")}},
        {QStringLiteral("station"),
         {},
         {QStringLiteral("flash each device once as it is plugged in, until"),
          QStringLiteral("Ctrl+C; a PASS or FAIL line each; --port or --serial"),
          QStringLiteral("limit it to one socket or unit")}},
        {QStringLiteral("count"),
         QStringLiteral("N"),
         {QStringLiteral("with --station: end after N units flashed")}},
        {QStringLiteral("restart-window"),
         QStringLiteral("SECONDS"),
         {QStringLiteral("with --station: a confirmed unit back on its port within"),
          QStringLiteral("SECONDS (30) is the same unit restarting, and is skipped")}},
        {QStringLiteral("station-name"),
         QStringLiteral("NAME"),
         {QStringLiteral("with --report: the station's name in each record"),
          QStringLiteral("(the host name when not given)")}},
        {QStringLiteral("log-dir"),
         QStringLiteral("DIR"),
         {QStringLiteral("with --all or --station: each device's log in a file of DIR")}},
        {QStringLiteral("report"),
         QStringLiteral("FILE"),
         {QStringLiteral("append one JSON line per device run to FILE")}},
        {QStringLiteral("sha256"),
         QStringLiteral("HEX"),
         {QStringLiteral("refuse an image whose SHA-256 is not HEX")}},
        {QStringLiteral("list"),
         {},
         {QStringLiteral("list the attached devices: BUS:ADDR, port, product, serial")}},
        {QStringLiteral("json"), {}, {QStringLiteral("with --list: one JSON array")}},
        {QStringLiteral("diagnose"),
         {},
         {QStringLiteral("versions, each device's access, and what to fix")}},
        {QStringLiteral("help"), {}, {QStringLiteral("show this help and exit")}},
        {QStringLiteral("version"), {}, {QStringLiteral("show the version and exit")}},
        // Given by --all and --station to the run of each unit they start.
        {QStringLiteral("unit-events-fd"), QStringLiteral("FD"), {}},
    };
    return table;
}

namespace {

CommandLine parse_arguments(const QStringList& arguments) {
    QCommandLineParser parser;
    for (const OptionEntry& entry : option_table()) {
        QCommandLineOption option(entry.name, entry.help.join(QLatin1Char(' ')), entry.value);
        if (entry.help.isEmpty())
            option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    const auto value_of = [&parser](const char* name) { return parser.value(QLatin1String(name)); };
    const auto is_set = [&parser](const char* name) { return parser.isSet(QLatin1String(name)); };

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
    const std::pair<const char*, CommandLine::Mode> modes[] = {
        {"help", CommandLine::Mode::help},         {"version", CommandLine::Mode::version},
        {"list", CommandLine::Mode::list},         {"upgrade", CommandLine::Mode::upgrade},
        {"diagnose", CommandLine::Mode::diagnose},
    };
    QStringList given;
    for (const auto& [option, mode] : modes) {
        if (!is_set(option))
            continue;
        given.append(dashed(QLatin1String(option)));
        result.mode = mode;
    }
    if (given.size() > 1) {
        result.error =
            QStringLiteral("%1 cannot be combined.").arg(given.join(QStringLiteral(" and ")));
        return result;
    }
    for (const OptionEntry& entry : option_table()) {
        if (!entry.value.isEmpty() && parser.values(entry.name).size() > 1) {
            result.error = QStringLiteral("%1 is given more than once.").arg(dashed(entry.name));
            return result;
        }
    }
    for (const char* option : {"port", "serial", "log-dir", "report", "sha256", "station-name"}) {
        if (is_set(option) && value_of(option).isEmpty()) {
            result.error = QStringLiteral("%1 needs a value.").arg(dashed(QLatin1String(option)));
            return result;
        }
    }
    result.json = is_set("json");
    result.station = is_set("station");
    if (is_set("count")) {
        bool number = false;
        result.count = value_of("count").toInt(&number);
        if (!number || result.count < 1) {
            result.error = QStringLiteral("--count takes a number of units from 1 on, not '%1'.")
                               .arg(value_of("count"));
            return result;
        }
    }
    if (is_set("restart-window")) {
        bool number = false;
        result.restart_window_seconds = value_of("restart-window").toInt(&number);
        if (!number || result.restart_window_seconds < 0) {
            result.error =
                QStringLiteral("--restart-window takes a number of seconds from 0 on, not '%1'.")
                    .arg(value_of("restart-window"));
            return result;
        }
    }
    result.all = is_set("all");
    result.port = value_of("port");
    result.serial = value_of("serial");
    result.log_dir = value_of("log-dir");
    result.report = value_of("report");
    result.station_name = value_of("station-name");
    if (is_set("device")) {
        result.device = parse_bus_address(value_of("device"));
        if (!result.device) {
            result.error = QStringLiteral("--device takes BUS:ADDR as --list shows it, e.g. "
                                          "001:002 or 1:2, not '%1'.")
                               .arg(value_of("device"));
            return result;
        }
    }
    if (is_set("sha256")) {
        const std::optional<QString> expected =
            expected_sha256(value_of("sha256"), value_of("upgrade"), result.error);
        if (!expected)
            return result;
        result.sha256 = *expected;
    }
    if (is_set("unit-events-fd")) {
        bool number = false;
        result.events_fd = value_of("unit-events-fd").toInt(&number);
        if (!number || result.events_fd < 0) {
            result.error = QStringLiteral("--unit-events-fd takes a file descriptor.");
            return result;
        }
    }
    if (is_set("upgrade")) {
        result.file = value_of("upgrade");
        if (result.file.isEmpty()) {
            result.error = QStringLiteral("--upgrade needs the path of a firmware file.");
            return result;
        }
    }
    result.error = check_companions(parser, result);
    return result;
}

} // namespace

CommandLine parse_command_line(const QStringList& arguments) {
    CommandLine result = parse_arguments(arguments);
    // What is wrong quotes what was given, which may hold any character: the message stays one
    // line that moves no cursor.
    result.error = shown_text(result.error);
    return result;
}

// One option as --help shows it: the option and its value's name, then its help from a column
// of its own (a target's a little further in, under --upgrade).
QString help_lines(const OptionEntry& entry) {
    const qsizetype column = kHelpColumn + (entry.target ? 2 : 0);
    QString named = QStringLiteral("  ") + dashed(entry.name);
    if (!entry.value.isEmpty())
        named += QLatin1Char(' ') + entry.value;
    QString text = named.size() < column ? named.leftJustified(column)
                                         : named + QLatin1Char('\n') + QString(column, ' ');
    text += entry.help.join(QLatin1Char('\n') + QString(kHelpColumn, ' ')) + QLatin1Char('\n');
    return text;
}

QString usage_text() {
    QString options;
    for (const OptionEntry& entry : option_table())
        if (!entry.help.isEmpty())
            options += help_lines(entry);
    return QStringLiteral(
               "Usage: vk35r-upgrade --upgrade FILE [TARGET] [--sha256 HEX] [--report FILE]\n"
               "       vk35r-upgrade --upgrade FILE --all [--log-dir DIR] [--sha256 HEX]\n"
               "                     [--station-name NAME] [--report FILE]\n"
               "       vk35r-upgrade --upgrade FILE --station [--port PATH | --serial SN]\n"
               "                     [--count N] [--restart-window SECONDS] [--log-dir DIR]\n"
               "                     [--station-name NAME] [--report FILE] [--sha256 HEX]\n"
               "       vk35r-upgrade --list [--json]\n"
               "       vk35r-upgrade [--diagnose | --help | --version]\n"
               "Upgrades the firmware of a VK35R (USB %2).\n"
               "\n"
               "Without arguments the tool opens its window.\n"
               "%1"
               "\n"
               "The log goes to standard output, message boxes and errors to standard\n"
               "error. Exit status: 0 upgraded and verified (every device, with --all), 1 a run\n"
               "failed, 2 bad command line, 3 no device or no access to it, 4 unusable file;\n"
               "130, 143 or 129 stopped by SIGINT, SIGTERM or SIGHUP.\n"
               "\n"
               "See vk35r-upgrade(1) for more, and for access to the device.\n")
        .arg(options, device_ids_text());
}

QString tool_version() {
    return QStringLiteral(VK35R_VERSION);
}

QString version_text() {
    return kProgram + QLatin1Char(' ') + tool_version() + QLatin1Char('\n');
}

} // namespace vk35r
