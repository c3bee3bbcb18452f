#include "cli/command_line.h"

#include "cli/command_modes.h"
#include "upgrade/image_check.h"
#include "usb_link/bus_address.h"
#include "usb_link/device_ids.h"
#include "usb_link/device_text.h"

#include <QCommandLineParser>

#include <algorithm>

namespace vk35r {
namespace {

const QString kProgram = QStringLiteral("vk35r-upgrade");

// Where the help of an option begins on its line.
constexpr qsizetype kHelpColumn = 22;

QString dashed(const QString& name) {
    return QStringLiteral("--") + name;
}

// `names` as options in a phrase: "--a", "--a or --b", or with `last` "--a, --b and --c".
QString dashed_list(const QStringList& names, const QString& last = QStringLiteral(" or ")) {
    QStringList options;
    for (const QString& name : names)
        options.append(dashed(name));
    if (options.size() < 2)
        return options.value(0);
    return options.first(options.size() - 1).join(QStringLiteral(", ")) + last +
           options.constLast();
}

const OptionEntry& option_named(const QString& name) {
    return *std::find_if(option_table().begin(), option_table().end(),
                         [&name](const OptionEntry& entry) { return entry.name == name; });
}

// The mode that `entry` refines, or itself.
const ModeEntry& refined_by(const ModeEntry& entry) {
    return *std::find_if(mode_table().begin(), mode_table().end(), [&entry](const ModeEntry& mode) {
        return mode.mode == entry.mode && !mode.refines;
    });
}

// The options that go with some modes and not all, in the order in which the tool reports the
// first of them given without its mode.
const char* const kCompanionOrder[] = {
    "json",      "device",          "port",   "serial",         "all",
    "report",    "station-name",    "sha256", "log-dir",        "station",
    "unit-port", "unit-serial-hex", "count",  "restart-window",
};

// What an option goes with: the options one of which must be given beside it, and their name.
struct Companion {
    QStringList options;
    QString named;
};

// The option that `option` needs; else the mode that a refining mode's own option refines; else
// the modes of their own that take it; else the refining modes that take it, named with the
// option and value of the mode they refine: "--upgrade FILE --all or --station".
Companion companion_of(const OptionEntry& option) {
    if (!option.needs.isEmpty())
        return {{option.needs}, dashed(option.needs)};
    QStringList own;
    QStringList refining;
    const ModeEntry* refined = nullptr;
    for (const ModeEntry& entry : mode_table()) {
        if (entry.refines && entry.option == option.name)
            return {{refined_by(entry).option}, dashed(refined_by(entry).option)};
        if (!entry.takes.contains(option.name) && !entry.targets.contains(option.name))
            continue;
        if (entry.refines) {
            refining.append(entry.option);
            refined = &refined_by(entry);
        } else {
            own.append(entry.option);
        }
    }
    if (!own.isEmpty() || !refined)
        return {own, dashed_list(own)};
    return {refining, QStringLiteral("%1 %2 %3")
                          .arg(dashed(refined->option), option_named(refined->option).value,
                               dashed_list(refining))};
}

// What is wrong with the options beside the mode, or nothing: an option without the mode it goes
// with, more than one target, two refining modes, or a target that the chosen mode refuses.
QString check_companions(const QCommandLineParser& parser, const CommandLine& result) {
    for (const char* name : kCompanionOrder) {
        const QString option = QLatin1String(name);
        const Companion companion = companion_of(option_named(option));
        if (parser.isSet(option) &&
            std::none_of(companion.options.begin(), companion.options.end(),
                         [&parser](const QString& with) { return parser.isSet(with); }))
            return QStringLiteral("%1 goes with %2.").arg(dashed(option), companion.named);
    }
    const ModeEntry& mode = selected_mode(result);
    const QStringList& every_target = refined_by(mode).targets;
    QStringList targets;
    QStringList named;
    for (const QString& target : every_target) {
        if (parser.isSet(target)) {
            targets.append(target);
            named.append(dashed(target));
        }
    }
    if (targets.size() > 1)
        return QStringLiteral("%1 cannot be combined: give one of %2.")
            .arg(named.join(QStringLiteral(" and ")),
                 dashed_list(every_target, QStringLiteral(" and ")));
    // Of two refining modes, the later is named first.
    QString refining;
    for (const ModeEntry& entry : mode_table()) {
        if (!entry.refines || !parser.isSet(entry.option))
            continue;
        if (!refining.isEmpty())
            return QStringLiteral("%1 and %2 cannot be combined.")
                .arg(dashed(entry.option), refining);
        refining = dashed(entry.option);
    }
    for (const QString& target : targets)
        if (!mode.targets.contains(target))
            return mode.refused_target.arg(dashed(target));
    return {};
}

// The mode that the options select into `mode`; what is wrong when they select more than one,
// named in the order of CommandLine::Mode.
QString choose_mode(const QCommandLineParser& parser, CommandLine::Mode& mode) {
    std::vector<const ModeEntry*> given;
    for (const ModeEntry& entry : mode_table())
        if (!entry.option.isEmpty() && !entry.refines && parser.isSet(entry.option))
            given.push_back(&entry);
    std::sort(given.begin(), given.end(),
              [](const ModeEntry* a, const ModeEntry* b) { return a->mode < b->mode; });
    QStringList named;
    for (const ModeEntry* entry : given) {
        named.append(dashed(entry->option));
        mode = entry->mode;
    }
    if (named.size() > 1)
        return QStringLiteral("%1 cannot be combined.").arg(named.join(QStringLiteral(" and ")));
    return {};
}

// What is wrong with the options' values as given: an option given twice, or one that needs a
// value given an empty one; nothing when neither.
QString value_error(const QCommandLineParser& parser) {
    for (const OptionEntry& entry : option_table())
        if (!entry.value.isEmpty() && parser.values(entry.name).size() > 1)
            return QStringLiteral("%1 is given more than once.").arg(dashed(entry.name));
    for (const char* option : {"port", "serial", "log-dir", "report", "sha256", "station-name",
                               "unit-port", "unit-serial-hex"})
        if (parser.isSet(QLatin1String(option)) && parser.value(QLatin1String(option)).isEmpty())
            return QStringLiteral("%1 needs a value.").arg(dashed(QLatin1String(option)));
    return {};
}

enum class Quoted { no, yes };

// Reads the number option `name`, when it is given, into `number`: a whole number from `least`
// on. False, and `error` says what the option takes, for any other value, e.g. "--count takes a
// number of units from 1 on, not 'x'." (without the value where it is not `quoted`).
bool read_number(const QCommandLineParser& parser, const QString& name, int least,
                 const QString& takes, int& number, QString& error, Quoted quoted = Quoted::yes) {
    if (!parser.isSet(name))
        return true;
    const QString value = parser.value(name);
    bool is_number = false;
    number = value.toInt(&is_number);
    if (is_number && number >= least)
        return true;
    error =
        QStringLiteral("%1 takes %2").arg(dashed(name), takes) +
        (quoted == Quoted::yes ? QStringLiteral(", not '%1'.").arg(value) : QStringLiteral("."));
    return false;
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
          QStringLiteral("(the host name when not given)")},
         false,
         QStringLiteral("report")},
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
        {QStringLiteral("unit-port"), QStringLiteral("PATH"), {}, false, QStringLiteral("device")},
        {QStringLiteral("unit-serial-hex"),
         QStringLiteral("HEX"),
         {},
         false,
         QStringLiteral("device")},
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
    result.error = choose_mode(parser, result.mode);
    if (result.error.isEmpty())
        result.error = value_error(parser);
    if (!result.error.isEmpty())
        return result;
    result.json = is_set("json");
    for (const ModeEntry& mode : mode_table())
        if (mode.refines)
            result.*mode.refines = parser.isSet(mode.option);
    if (!read_number(parser, QStringLiteral("count"), 1,
                     QStringLiteral("a number of units from 1 on"), result.count, result.error) ||
        !read_number(parser, QStringLiteral("restart-window"), 0,
                     QStringLiteral("a number of seconds from 0 on"), result.restart_window_seconds,
                     result.error))
        return result;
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
    if (!read_number(parser, QStringLiteral("unit-events-fd"), 0,
                     QStringLiteral("a file descriptor"), result.events_fd, result.error,
                     Quoted::no))
        return result;
    result.unit_port = value_of("unit-port");
    if (is_set("unit-serial-hex")) {
        const QByteArray hex = value_of("unit-serial-hex").toLatin1();
        const QByteArray serial = QByteArray::fromHex(hex);
        // fromHex() skips what is not a digit: only a whole round trip is the serial.
        if (serial.toHex() != hex.toLower()) {
            result.error = QStringLiteral("--unit-serial-hex takes the serial's bytes in "
                                          "hexadecimal.");
            return result;
        }
        result.unit_serial = serial.toStdString();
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

// The synopsis of --help: each mode's lines, and one line for the modes that take no options.
QString synopsis_text() {
    const QString first = QStringLiteral("Usage: ") + kProgram + QLatin1Char(' ');
    const QString next = QString(first.size() - kProgram.size() - 1, ' ') + kProgram + ' ';
    QString text;
    QStringList alone;
    for (const ModeEntry& mode : mode_table()) {
        if (mode.synopsis.isEmpty() && mode.takes.isEmpty() && !mode.option.isEmpty())
            alone.append(dashed(mode.option));
        for (qsizetype i = 0; i < mode.synopsis.size(); ++i)
            text += (i > 0            ? QString(first.size(), ' ')
                     : text.isEmpty() ? first
                                      : next) +
                    mode.synopsis[i] + QLatin1Char('\n');
    }
    return text + next + QStringLiteral("[%1]\n").arg(alone.join(QStringLiteral(" | ")));
}

QString usage_text() {
    QString options;
    for (const OptionEntry& entry : option_table())
        if (!entry.help.isEmpty())
            options += help_lines(entry);
    return synopsis_text() +
           QStringLiteral(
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
