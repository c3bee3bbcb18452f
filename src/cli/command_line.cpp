#include "cli/command_line.h"

#include "cli/bus_address.h"

#include <QCommandLineParser>

namespace vk35r {
namespace {

const QString kProgram = QStringLiteral("vk35r-upgrade");

} // namespace

CommandLine parse_command_line(const QStringList& arguments) {
    QCommandLineParser parser;
    const QCommandLineOption help(QStringLiteral("help"));
    const QCommandLineOption version(QStringLiteral("version"));
    const QCommandLineOption list(QStringLiteral("list"));
    const QCommandLineOption diagnose(QStringLiteral("diagnose"));
    const QCommandLineOption upgrade(QStringLiteral("upgrade"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption device(QStringLiteral("device"), QString(),
                                    QStringLiteral("BUS:ADDR"));
    parser.addOptions({help, version, list, upgrade, device, diagnose});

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
        given.append(QStringLiteral("--") + option->names().constFirst());
        result.mode = mode;
    }
    if (given.size() > 1) {
        result.error =
            QStringLiteral("%1 cannot be combined.").arg(given.join(QStringLiteral(" and ")));
        return result;
    }
    for (const QCommandLineOption* option : {&upgrade, &device}) {
        if (parser.values(*option).size() > 1) {
            result.error =
                QStringLiteral("--%1 is given more than once.").arg(option->names().constFirst());
            return result;
        }
    }
    if (parser.isSet(upgrade)) {
        result.file = parser.value(upgrade);
        if (result.file.isEmpty())
            result.error = QStringLiteral("--upgrade needs the path of a firmware file.");
    }
    if (parser.isSet(device)) {
        if (!parser.isSet(upgrade)) {
            result.error = QStringLiteral("--device goes with --upgrade.");
            return result;
        }
        result.device = parse_bus_address(parser.value(device));
        if (!result.device)
            result.error = QStringLiteral("--device takes BUS:ADDR as --list shows it, e.g. "
                                          "001:002 or 1:2, not '%1'.")
                               .arg(parser.value(device));
    }
    return result;
}

QString usage_text() {
    return QStringLiteral("Usage: vk35r-upgrade --upgrade FILE [--device BUS:ADDR]\n"
                          "       vk35r-upgrade [--list | --diagnose | --help | --version]\n"
                          "Upgrades the firmware of a VK35R (USB 0483:2025).\n"
                          "\n"
                          "Without arguments the tool opens its window.\n"
                          "  --upgrade FILE      send the image in FILE, without a window\n"
                          "  --device BUS:ADDR   to the device at BUS:ADDR (001:002 or 1:2)\n"
                          "                      instead of the first one found\n"
                          "  --list              list the attached devices: BUS:ADDR, product,\n"
                          "                      serial\n"
                          "  --diagnose          what a bug report needs, whether each device can\n"
                          "                      be opened, and what to fix (exit 0 when one can)\n"
                          "  --help              show this help and exit\n"
                          "  --version           show the version and exit\n"
                          "\n"
                          "The log goes to standard output, message boxes and errors to standard\n"
                          "error. Exit status: 0 upgraded and verified, 1 the run failed, 2 bad\n"
                          "command line, 3 no device or no access to it, 4 unusable file.\n"
                          "\n"
                          "See vk35r-upgrade(1) for more, and for access to the device.\n");
}

QString version_text() {
    return kProgram + QLatin1Char(' ') + QStringLiteral(VK35R_VERSION) + QLatin1Char('\n');
}

} // namespace vk35r
