#include "shell/program_arguments.h"

namespace vk35r {

QStringList program_arguments(int argc, char** argv, HostPlatform platform) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (platform == HostPlatform::macos && argument.startsWith(QLatin1String("-psn_")))
            continue;
        arguments.append(argument);
    }
    return arguments;
}

} // namespace vk35r
