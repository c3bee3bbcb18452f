#include "cli/device_target.h"

#include "cli/command_line.h"
#include "usb_link/bus_address.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vk35r {
namespace {

QString attached_text(std::vector<ListedDevice> attached) {
    if (attached.empty())
        return QStringLiteral("no device (USB %1) is attached.").arg(device_ids_text());
    sort_by_place(attached);
    QStringList lines;
    for (const ListedDevice& device : attached)
        lines.append(QStringLiteral("  ") + device_text(device));
    return QStringLiteral("attached:\n") + lines.join(QLatin1Char('\n'));
}

} // namespace

std::optional<ListedDevice> find_target(const CommandLine& command,
                                        const std::vector<ListedDevice>& attached, QString& error) {
    if (!command.target_given()) {
        if (!attached.empty())
            return attached.front();
        error = QStringLiteral("no device found (USB %1); attach it in its upgrade mode.")
                    .arg(device_ids_text());
        return std::nullopt;
    }
    const auto matches = [&command](const ListedDevice& device) {
        if (command.device)
            return device.where == *command.device;
        if (!command.port.isEmpty())
            return QString::fromStdString(device.port) == command.port;
        return QString::fromStdString(device.serial) == command.serial;
    };
    const QString wanted =
        command.device            ? QStringLiteral("at ") + bus_address_text(*command.device)
        : !command.port.isEmpty() ? QStringLiteral("at port ") + shown_text(command.port)
                                  : QStringLiteral("with serial ") + shown_text(command.serial);
    std::vector<ListedDevice> matching;
    std::copy_if(attached.begin(), attached.end(), std::back_inserter(matching), matches);
    if (matching.size() == 1)
        return matching.front();
    error = matching.empty()
                ? QStringLiteral("no device %1; %2").arg(wanted, attached_text(attached))
                : QStringLiteral("%1 devices %2; none was flashed. Pick one with --port or "
                                 "--device; %3")
                      .arg(matching.size())
                      .arg(wanted, attached_text(attached));
    return std::nullopt;
}

} // namespace vk35r
