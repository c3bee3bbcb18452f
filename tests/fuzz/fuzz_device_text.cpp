// A device's strings (product, serial) and its port as people are shown them: escaped where they
// could move a cursor or break a line, whole and exact otherwise; each device one line of --list,
// the JSON listing one valid line that keeps the exact text; the message that no device matched a
// --port or --serial, and a unit's result line, readable whatever the devices said.

#include "cli/command_line.h"
#include "cli/device_list.h"
#include "cli/device_target.h"
#include "fuzz_checks.h"
#include "production_line/unit_display.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace vk35r;
using vk35r::fuzz::require;

namespace {

bool has_byte_control(const QByteArray& bytes) {
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

void check_shown(const QByteArray& bytes) {
    const QString shown = shown_text(QByteArrayView(bytes));
    fuzz::require_readable(shown, "device text is shown without a control character");
    require(shown_text(shown) == shown, "text shown once is shown the same again", shown);
    const QString decoded = QString::fromUtf8(bytes);
    // Valid UTF-8 without a control character (C1 controls are two bytes in UTF-8) stays whole.
    if (decoded.toUtf8() == bytes && !has_byte_control(bytes) && !fuzz::has_control(decoded))
        require(shown == decoded, "readable text is shown as it is", shown);
}

QJsonValue json_text(const std::string& text) {
    return text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(text));
}

void check_json(const std::vector<ListedDevice>& devices) {
    const QString json = device_list_json(devices);
    require(json.endsWith(QLatin1Char('\n')) && json.count(QLatin1Char('\n')) == 1,
            "the JSON listing is one line", json);
    fuzz::require_readable(json.chopped(1), "the JSON listing has no raw control character");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    require(error.error == QJsonParseError::NoError && document.isArray(),
            "the JSON listing parses", json);
    const QJsonArray array = document.array();
    require(array.size() == qsizetype(devices.size()), "one object per device", json);
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonObject object = array[i].toObject();
        const ListedDevice& device = devices[size_t(i)];
        require(object.value(QStringLiteral("serial")) == json_text(device.serial) &&
                    object.value(QStringLiteral("product")) == json_text(device.product) &&
                    object.value(QStringLiteral("port")) ==
                        QJsonValue(QString::fromStdString(device.port)) &&
                    object.value(QStringLiteral("bus")).toInt(-1) == device.where.bus &&
                    object.value(QStringLiteral("address")).toInt(-1) == device.where.address,
                "the JSON listing keeps each device's exact text", json);
    }
}

void check_not_matched(const CommandLine& command, const std::vector<ListedDevice>& devices) {
    QString error;
    const std::optional<ListedDevice> found = find_target(command, devices, error);
    if (found)
        return;
    fuzz::require_readable(error, "the message that no device matched is readable", true);
    // Its first line, then one line per attached device.
    require(error.count(QLatin1Char('\n')) == (devices.empty() ? 0 : qsizetype(devices.size())),
            "one line per attached device", error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Three devices' product, serial and port, what a command line asked for, and a run's error.
    const std::vector<QByteArray> parts = fuzz::fields(data, size, '\0', 11);
    const auto part = [&parts](std::size_t i) {
        return i < parts.size() ? parts[i] : QByteArray();
    };
    std::vector<ListedDevice> devices;
    for (std::size_t d = 0; d < 3 && d * 3 < parts.size(); ++d) {
        ListedDevice device;
        device.where = {int(d), int(d) + 1};
        device.product = fuzz::bytes_of(part(d * 3));
        device.serial = fuzz::bytes_of(part(d * 3 + 1));
        device.port = fuzz::bytes_of(part(d * 3 + 2));
        device.access = d != 1;
        devices.push_back(device);
    }
    for (const QByteArray& field : parts)
        check_shown(field);

    for (const ListedDevice& device : devices) {
        fuzz::require_readable(device_text(device), "a device is one readable line");
        fuzz::require_readable(unit_words(device), "a unit's words are one readable line");
    }
    const QString listing = device_list_text(devices);
    fuzz::require_readable(listing, "--list is readable", true);
    require(listing.count(QLatin1Char('\n')) == qsizetype(devices.size()), "one line per device",
            listing);
    check_json(devices);

    const QString asked = QString::fromUtf8(part(9));
    if (!asked.isEmpty()) {
        CommandLine by_serial;
        by_serial.serial = asked;
        check_not_matched(by_serial, devices);
        CommandLine by_port;
        by_port.port = asked;
        check_not_matched(by_port, devices);
    }

    UnitRecord record;
    record.device = devices.front();
    record.outcome.error = QString::fromUtf8(part(10));
    for (const UnitResult result :
         {UnitResult::confirmed, UnitResult::failed, UnitResult::stopped, UnitResult::skipped}) {
        record.outcome.result = result;
        const QString line = summary_line(record);
        require(line.endsWith(QLatin1Char('\n')), "a result line ends its line", line);
        fuzz::require_readable(line.chopped(1), "a result line is one readable line");
    }
    return 0;
}
