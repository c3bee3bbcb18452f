#include "cli/command_line.h"

#include <cstdio>

namespace vk35r {
namespace {

void print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

std::optional<int> run_command_line(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine command = parse_command_line(arguments);
    if (!command.error.isEmpty()) {
        print(
            stderr,
            QStringLiteral("vk35r-upgrade: %1\nTry 'vk35r-upgrade --help'.\n").arg(command.error));
        return kExitUsage;
    }
    switch (command.mode) {
    case CommandLine::Mode::help:
        print(stdout, usage_text());
        return kExitVerified;
    case CommandLine::Mode::version:
        print(stdout, version_text());
        return kExitVerified;
    case CommandLine::Mode::window:
        break;
    }
    return std::nullopt;
}

} // namespace vk35r
