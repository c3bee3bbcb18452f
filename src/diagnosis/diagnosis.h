#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <vector>

namespace vk35r {

class UsbLayer;

// What --diagnose reads from the system besides the USB devices. this_system() reads it from the
// running one; tests make their own.
struct SystemFacts {
    QString tool_version;     // "1.0.0"
    QString qt_version;       // the one running, and the one built with where they differ
    QString libusb_version;   // "1.0.26.11724"
    QString operating_system; // the distribution, the kernel and the processor
    // Linux: the udev rule and the kernel driver of interface 0 are checked.
    bool linux_checks = false;
    // udev's rule directories, in the order in which a file of one name overrides another.
    std::vector<std::filesystem::path> rule_directories;
    bool udev_running = false; // a udev daemon applies rules here (not so in most containers)
    QString user;              // the login name
    bool root = false;
    std::optional<QString> seat; // the seat of this login ("seat0"); none over SSH or as a service
    QStringList groups;          // the groups this process runs with
};

SystemFacts this_system();

// A udev rule file that names the device (0483 and 2025), and what it grants.
struct FoundRule {
    std::filesystem::path path;
    bool uaccess = false; // TAG+="uaccess": the user at the seat
    QString group;        // GROUP="..."
    QString mode;         // MODE="..."
};

// The rule files in `directories` that name the device, as udev reads them: a file in an earlier
// directory hides one of the same name in a later one. In the order udev applies them.
std::vector<FoundRule> find_udev_rules(const std::vector<std::filesystem::path>& directories);

// The rule the diagnosis proposes: access for the user at the seat, and for the group plugdev
// when the user has no seat. Its text matches packaging/linux/60-vk35r.rules for the first.
QString proposed_udev_rule(bool for_a_group);

struct Diagnosis {
    QString text; // the whole report, one item a line, the verdict and its fix last
    int status;   // 0 when a device is attached and can be opened, else 3
};

// What is wrong with the tool's access to the device on this system, and how to fix it. Opens
// each attached device to check it, and closes it again; sends nothing.
Diagnosis diagnose(UsbLayer& usb, const SystemFacts& facts);

// --diagnose: prints the diagnosis of this system on standard output; returns its status.
int run_diagnosis(UsbLayer& usb);

} // namespace vk35r
