#include "cli/command_line.h"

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
    parser.addOptions({help, version, list});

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
        {&help, CommandLine::Mode::help},
        {&version, CommandLine::Mode::version},
        {&list, CommandLine::Mode::list},
    };
    QStringList given;
    for (const auto& [option, mode] : modes) {
        if (!parser.isSet(*option))
            continue;
        given.append(QStringLiteral("--") + option->names().constFirst());
        result.mode = mode;
    }
    if (given.size() > 1)
        result.error =
            QStringLiteral("%1 cannot be combined.").arg(given.join(QStringLiteral(" and ")));
    return result;
}

QString usage_text() {
    return QStringLiteral("Usage: vk35r-upgrade [--list | --help | --version]\n"
                          "Upgrades the firmware of a VK35R (USB 0483:2025).\n"
                          "\n"
                          "Without arguments the tool opens its window.\n"
                          "  --list       list the attached devices as BUS:ADDR, product, serial\n"
                          "  --help       show this help and exit\n"
                          "  --version    show the version and exit\n"
                          "\n"
                          "See vk35r-upgrade(1) for the exit statuses and device access.\n");
}

QString version_text() {
    return kProgram + QLatin1Char(' ') + QStringLiteral(VK35R_VERSION) + QLatin1Char('\n');
}

} // namespace vk35r
