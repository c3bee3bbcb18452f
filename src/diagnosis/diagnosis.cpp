#include "diagnosis/diagnosis.h"

#include "base/user_text.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/device_list.h"
#include "usb_link/bus_address.h"
#include "usb_link/device_ids.h"
#include "usb_link/device_text.h"
#include "usb_link/usb_layer.h"

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>

#include <libusb.h>

#include <algorithm>
#include <map>
#include <system_error>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#endif

namespace vk35r {
namespace {

const QString kIds = QStringLiteral("USB ") + device_ids_text();

// Reloads the rules and applies them to the attached devices as if they had just been plugged in.
const QString kApplyRules = apply_udev_rules_command();
const QString kRulePath = QStringLiteral("/etc/udev/rules.d/60-vk35r.rules");
const QString kGroup = QStringLiteral("plugdev");

QString joined(const QStringList& items) {
    if (items.size() <= 1)
        return items.join(QString());
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           items.constLast();
}

// One attached device as the diagnosis found it.
struct CheckedDevice {
    ListedDevice listed;
    bool opened = false;
    QString why_not; // when it cannot be opened
    bool access_denied = false;
    bool gone = false;
    bool busy = false;
    // Interface 0: held by a kernel driver, or free; nothing when it could not be asked.
    std::optional<bool> driver_holds;
    QString driver_error;
};

CheckedDevice check(UsbLayer& usb, const ListedDevice& listed, bool ask_driver) {
    CheckedDevice device;
    device.listed = listed;
    try {
        const std::shared_ptr<DeviceHandle> handle = usb.open_at(USB_VID, USB_PID, listed.where);
        if (!handle) {
            device.gone = true;
            device.why_not = QStringLiteral("it left the bus while it was checked");
            return device;
        }
        device.opened = true;
        if (ask_driver) {
            try {
                device.driver_holds = handle->kernel_driver_active(0);
            } catch (const std::exception& error) {
                device.driver_error = open_failure_reason(text_of(error));
            }
        }
        handle->release();
    } catch (const std::exception& error) {
        const QString text = text_of(error);
        device.why_not = open_failure_reason(text);
        device.access_denied = text.contains(QLatin1String("LIBUSB_ERROR_ACCESS"));
        device.gone = text.contains(QLatin1String("LIBUSB_ERROR_NO_DEVICE"));
        device.busy = text.contains(QLatin1String("LIBUSB_ERROR_BUSY"));
    }
    return device;
}

QString device_line(const CheckedDevice& device, bool with_driver) {
    QString line = QStringLiteral("  ") + device_list_text({device.listed}).trimmed();
    if (!device.opened)
        return line + QStringLiteral(": cannot be opened: ") + device.why_not;
    line += QStringLiteral(": can be opened");
    if (!with_driver)
        return line;
    if (device.driver_holds)
        return line + (*device.driver_holds
                           ? QStringLiteral("; a kernel driver holds interface 0 (the upgrade "
                                            "detaches it)")
                           : QStringLiteral("; no kernel driver holds interface 0"));
    return line + QStringLiteral("; whether a kernel driver holds interface 0 cannot be told: ") +
           device.driver_error;
}

QString rule_line(const FoundRule& rule) {
    QStringList grants;
    if (rule.uaccess)
        grants.append(QStringLiteral("TAG+=\"uaccess\": the user at the seat"));
    if (!rule.group.isEmpty())
        grants.append(QStringLiteral("GROUP=\"%1\": its members").arg(rule.group));
    if (!rule.mode.isEmpty())
        grants.append(QStringLiteral("MODE=\"%1\"").arg(rule.mode));
    if (grants.isEmpty())
        grants.append(QStringLiteral("grants no access"));
    return QStringLiteral("udev rule: %1 (%2)")
        .arg(QString::fromStdString(rule.path.string()), grants.join(QStringLiteral("; ")));
}

QString user_line(const SystemFacts& facts) {
    QString line = QStringLiteral("User: ") + facts.user;
    if (facts.root)
        line += QStringLiteral(" (root)");
    if (facts.linux_checks)
        line += facts.seat ? QStringLiteral(", at seat ") + *facts.seat
                           : QStringLiteral(", at no seat (an SSH login or a service)");
    if (!facts.groups.isEmpty())
        line += QStringLiteral(", groups ") + facts.groups.join(QLatin1Char(' '));
    return line;
}

// The fix for devices that deny access on Linux, and the reason that goes before it.
std::pair<QString, QString> linux_access_fix(const SystemFacts& facts,
                                             const std::vector<FoundRule>& rules,
                                             const std::vector<const CheckedDevice*>& denied) {
    if (!facts.udev_running) {
        QStringList nodes;
        for (const CheckedDevice* device : denied)
            nodes.append(QStringLiteral("/dev/bus/usb/%1/%2")
                             .arg(device->listed.where.bus, 3, 10, QLatin1Char('0'))
                             .arg(device->listed.where.address, 3, 10, QLatin1Char('0')));
        return {QStringLiteral("no udev daemon runs here (as in most containers), so no udev "
                               "rule can give access"),
                QStringLiteral("sudo chmod a+rw %1 (until the device is attached again), or "
                               "run the tool as root")
                    .arg(nodes.join(QLatin1Char(' ')))};
    }
    const bool at_seat = facts.seat.has_value();
    const QString install = QStringLiteral("echo '%1' | sudo tee %2 && %3")
                                .arg(proposed_udev_rule(!at_seat), kRulePath, kApplyRules);
    const QString user = facts.user.isEmpty() ? QStringLiteral("$USER") : facts.user;
    const QString join_group = QStringLiteral("sudo usermod -aG %1 %2 && ").arg(kGroup, user);
    const QString log_in_again = QStringLiteral(", then log out and in again");
    const bool in_group = facts.groups.contains(kGroup);
    if (rules.empty()) {
        if (at_seat)
            return {QStringLiteral("the udev rule that gives access is not installed"), install};
        return {QStringLiteral("the udev rule that gives access is not installed, and this login "
                               "has no seat, so the rule must give a group access"),
                in_group ? install : join_group + install + log_in_again};
    }
    const FoundRule& rule = rules.front();
    const QString where = QString::fromStdString(rule.path.string());
    if (!rule.group.isEmpty() && !facts.groups.contains(rule.group))
        return {QStringLiteral("the udev rule %1 gives the group %2 access, and this login is "
                               "not in it")
                    .arg(where, rule.group),
                QStringLiteral("sudo usermod -aG %1 %2").arg(rule.group, user) + log_in_again};
    if (rule.uaccess && rule.group.isEmpty() && !at_seat)
        return {QStringLiteral("the udev rule %1 gives access to the user at the seat only, and "
                               "this login has no seat")
                    .arg(where),
                in_group ? install : join_group + install + log_in_again};
    return {QStringLiteral("the udev rule %1 is installed but has not been applied to the "
                           "device yet")
                .arg(where),
            kApplyRules + QStringLiteral(" (or unplug the device and plug it in again)")};
}

// The verdict and its fix for the devices that cannot be opened.
std::pair<QString, QString> failure_fix(const SystemFacts& facts,
                                        const std::vector<FoundRule>& rules,
                                        const std::vector<CheckedDevice>& devices) {
    std::vector<const CheckedDevice*> denied;
    QStringList named;
    for (const CheckedDevice& device : devices) {
        if (device.opened)
            continue;
        named.append(QStringLiteral("%1 cannot be opened (%2)")
                         .arg(bus_address_text(device.listed.where), device.why_not));
        if (device.access_denied)
            denied.push_back(&device);
    }
    const QString what = joined(named);
    const QString again = QStringLiteral("vk35r-upgrade --diagnose");
    if (!denied.empty()) {
        if (facts.linux_checks) {
            const auto [why, fix] = linux_access_fix(facts, rules, denied);
            return {what + QStringLiteral(": ") + why, fix};
        }
#if defined(__APPLE__)
        return {what + QStringLiteral(": another program holds it"),
                QStringLiteral("quit the program that holds it, unplug the device and plug it in "
                               "again, then run '%1'")
                    .arg(again)};
#else
        return {what + QStringLiteral(": the device lacks the WinUSB driver"),
                QStringLiteral("install WinUSB for %1 with Zadig (zadig.akeo.ie), unplug the "
                               "device and plug it in again, then run '%2'")
                    .arg(kIds, again)};
#endif
    }
    const bool all_gone = std::all_of(devices.begin(), devices.end(), [](const auto& device) {
        return device.opened || device.gone;
    });
    if (all_gone)
        return {what, QStringLiteral("attach it again and run '%1'").arg(again)};
    const auto busy = std::find_if(devices.begin(), devices.end(),
                                   [](const auto& device) { return device.busy; });
    if (busy != devices.end() && facts.linux_checks)
        return {what + QStringLiteral(": another program holds it"),
                QStringLiteral("sudo fuser -v /dev/bus/usb/%1/%2 names it; end it, then run '%3'")
                    .arg(busy->listed.where.bus, 3, 10, QLatin1Char('0'))
                    .arg(busy->listed.where.address, 3, 10, QLatin1Char('0'))
                    .arg(again)};
    return {what, QStringLiteral("unplug the device, plug it into another port or with another "
                                 "cable, then run '%1'")
                      .arg(again)};
}

QStringList directory_names(const std::vector<std::filesystem::path>& directories) {
    QStringList names;
    for (const std::filesystem::path& directory : directories)
        names.append(QString::fromStdString(directory.string()));
    return names;
}

} // namespace

SystemFacts this_system() {
    SystemFacts facts;
    facts.tool_version = QStringLiteral(VK35R_VERSION);
    facts.qt_version = QString::fromLatin1(qVersion());
    if (facts.qt_version != QLatin1String(QT_VERSION_STR))
        facts.qt_version += QStringLiteral(" (built with %1)").arg(QLatin1String(QT_VERSION_STR));
    const libusb_version* usb = libusb_get_version();
    facts.libusb_version = QStringLiteral("%1.%2.%3.%4%5")
                               .arg(usb->major)
                               .arg(usb->minor)
                               .arg(usb->micro)
                               .arg(usb->nano)
                               .arg(QString::fromLatin1(usb->rc));
    facts.operating_system =
        QStringLiteral("%1; kernel %2 %3; %4")
            .arg(QSysInfo::prettyProductName(), QSysInfo::kernelType(), QSysInfo::kernelVersion(),
                 QSysInfo::currentCpuArchitecture());
#ifdef __linux__
    facts.linux_checks = true;
    facts.rule_directories = {"/etc/udev/rules.d", "/run/udev/rules.d",
                              "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                              "/lib/udev/rules.d"};
    std::error_code error;
    facts.udev_running = std::filesystem::exists("/run/udev/control", error);
    if (const QByteArray seat = qgetenv("XDG_SEAT"); !seat.isEmpty())
        facts.seat = QString::fromLocal8Bit(seat);
#endif
#ifdef Q_OS_UNIX
    facts.root = geteuid() == 0;
    if (const passwd* entry = getpwuid(geteuid()))
        facts.user = QString::fromLocal8Bit(entry->pw_name);
    std::vector<gid_t> ids(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)) + 1);
    ids.resize(
        static_cast<std::size_t>(std::max(getgroups(static_cast<int>(ids.size()), ids.data()), 0)));
    ids.push_back(getegid());
    for (const gid_t id : ids)
        if (const group* entry = getgrgid(id))
            if (const QString name = QString::fromLocal8Bit(entry->gr_name);
                !facts.groups.contains(name))
                facts.groups.append(name);
#endif
    return facts;
}

std::vector<FoundRule> find_udev_rules(const std::vector<std::filesystem::path>& directories) {
    // A file name's first directory wins; /lib is often /usr/lib under another name.
    std::map<std::string, std::filesystem::path> files;
    std::vector<std::filesystem::path> seen;
    for (const std::filesystem::path& directory : directories) {
        std::error_code error;
        const std::filesystem::path real = std::filesystem::canonical(directory, error);
        if (error || std::find(seen.begin(), seen.end(), real) != seen.end())
            continue;
        seen.push_back(real);
        for (const auto& entry : std::filesystem::directory_iterator(directory, error))
            if (entry.path().extension() == ".rules")
                files.emplace(entry.path().filename().string(), entry.path());
    }
    static const QRegularExpression group(QStringLiteral("GROUP\\s*:?=\\s*\"([^\"]*)\""));
    static const QRegularExpression mode(QStringLiteral("MODE\\s*:?=\\s*\"([^\"]*)\""));
    std::vector<FoundRule> found;
    for (const auto& [name, path] : files) {
        QFile file(QString::fromStdString(path.string()));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            const QString rule = line.trimmed();
            if (rule.startsWith(QLatin1Char('#')) ||
                !rule.contains(usb_id_text(USB_VID), Qt::CaseInsensitive) ||
                !rule.contains(usb_id_text(USB_PID), Qt::CaseInsensitive))
                continue;
            FoundRule entry;
            entry.path = path;
            entry.uaccess = rule.contains(QLatin1String("TAG+=\"uaccess\""));
            entry.group = group.match(rule).captured(1);
            entry.mode = mode.match(rule).captured(1);
            found.push_back(entry);
            break;
        }
    }
    return found;
}

QString proposed_udev_rule(bool for_a_group) {
    QString rule = QStringLiteral("SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
                                  "ATTR{idVendor}==\"%1\", ATTR{idProduct}==\"%2\", "
                                  "TAG+=\"uaccess\"")
                       .arg(usb_id_text(USB_VID), usb_id_text(USB_PID));
    if (for_a_group)
        rule += QStringLiteral(", GROUP=\"%1\", MODE=\"0660\"").arg(kGroup);
    return rule;
}

Diagnosis diagnose(UsbLayer& usb, const SystemFacts& facts) {
    QStringList lines{
        QStringLiteral("Tool: vk35r-upgrade %1").arg(facts.tool_version),
        QStringLiteral("Qt: ") + facts.qt_version,
        QStringLiteral("libusb: ") + facts.libusb_version,
        QStringLiteral("Operating system: ") + facts.operating_system,
        user_line(facts),
    };
    std::vector<FoundRule> rules;
    if (facts.linux_checks) {
        rules = find_udev_rules(facts.rule_directories);
        for (const FoundRule& rule : rules)
            lines.append(rule_line(rule));
        if (rules.empty())
            lines.append(
                QStringLiteral("udev rule: none names %1 in %2")
                    .arg(device_ids_text(), joined(directory_names(facts.rule_directories))));
        lines.append(facts.udev_running
                         ? QStringLiteral("udev daemon: running")
                         : QStringLiteral("udev daemon: not running, so no rule applies"));
    }

    std::vector<CheckedDevice> devices;
    try {
        for (const ListedDevice& listed : sorted_devices(usb))
            devices.push_back(check(usb, listed, facts.linux_checks));
    } catch (const std::exception& error) {
        lines.append(
            QStringLiteral("Devices (%1): cannot be listed: %2").arg(kIds, text_of(error)));
        lines.append(QStringLiteral("Verdict: libusb cannot list the USB devices. Fix: give this "
                                    "program read access to /dev/bus/usb (ls -l /dev/bus/usb shows "
                                    "it), then run 'vk35r-upgrade --diagnose' again."));
        return {lines.join(QLatin1Char('\n')) + QLatin1Char('\n'), kExitNoDevice};
    }
    lines.append(devices.empty()
                     ? QStringLiteral("Devices (%1): none attached").arg(kIds)
                     : QStringLiteral("Devices (%1): %2 attached").arg(kIds).arg(devices.size()));
    QStringList ready;
    for (const CheckedDevice& device : devices) {
        lines.append(device_line(device, facts.linux_checks));
        if (device.opened)
            ready.append(bus_address_text(device.listed.where));
    }

    QString verdict;
    if (devices.empty()) {
        verdict = QStringLiteral("Verdict: no device is attached. Fix: attach the VK35R in its "
                                 "upgrade mode (lsusb -d %1 lists it then), and run "
                                 "'vk35r-upgrade --diagnose' again.")
                      .arg(device_ids_text());
    } else if (ready.size() == qsizetype(devices.size())) {
        verdict = QStringLiteral("Verdict: ready, %1 can be upgraded. Fix: nothing to fix; %2.")
                      .arg(joined(ready),
                           ready.size() == 1
                               ? QStringLiteral("'vk35r-upgrade --upgrade FILE' upgrades it")
                               : QStringLiteral("'vk35r-upgrade --upgrade FILE --port PATH' "
                                                "or '--serial SN' upgrades one, '--all' every "
                                                "one"));
    } else {
        const auto [what, fix] = failure_fix(facts, rules, devices);
        verdict = QStringLiteral("Verdict: ");
        if (!ready.isEmpty())
            verdict += QStringLiteral("%1 can be upgraded, but ").arg(joined(ready));
        verdict += what + QStringLiteral(". Fix: ") + fix + QLatin1Char('.');
    }
    lines.append(verdict);
    return {lines.join(QLatin1Char('\n')) + QLatin1Char('\n'),
            ready.isEmpty() ? int{kExitNoDevice} : int{kExitOk}};
}

int run_diagnosis(UsbLayer& usb) {
    const Diagnosis diagnosis = diagnose(usb, this_system());
    print(stdout, diagnosis.text);
    return diagnosis.status;
}

} // namespace vk35r
