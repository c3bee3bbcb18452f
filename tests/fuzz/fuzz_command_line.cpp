// The command line: arguments as the system hands them over (program_arguments), parsed as the
// tool parses them (parse_command_line). An error never shows a control character; a command
// that parsed holds together, and its --device reads back as it is shown.

#include "cli/command_line.h"
#include "fuzz_checks.h"
#include "shell/program_arguments.h"
#include "usb_link/bus_address.h"

#include <QRegularExpression>

#include <algorithm>

using namespace vk35r;
using vk35r::fuzz::require;

namespace {

// An error ends the checks at once, so the rules below bind only a command that parsed.
void check_parsed(const CommandLine& command) {
    if (!command.error.isEmpty()) {
        fuzz::require_readable(command.error, "a command line error is one readable line");
        return;
    }
    // An empty port or serial counts as not given: none of the three gives 0 and passes, --device
    // with --port gives 2 and fails.
    const int targets = int(command.device.has_value()) + int(!command.port.isEmpty()) +
                        int(!command.serial.isEmpty());
    require(targets <= 1, "at most one target");
    require(!(command.station && command.all), "--station and --all exclude each other");
    // Comparing the two truths fails both ways: an upgrade without a file, and a file in another
    // mode.
    require((command.mode == CommandLine::Mode::upgrade) == !command.file.isEmpty(),
            "an image exactly for --upgrade", command.file);
    // A count of 0 passes with or without a station; 3 passes only with one.
    require(command.count >= 0 && (command.count == 0 || command.station),
            "--count with --station");
    require(command.restart_window_seconds >= 0, "a restart window from 0 on");
    require(command.events_fd >= -1, "an events descriptor or none");
    if (command.device) {
        const BusAddress where = *command.device;
        require(where.bus >= 0 && where.bus <= 255 && where.address >= 1 && where.address <= 127,
                "a bus and an address in range", bus_address_text(where));
        // A text that fails to parse gives an empty optional, which equals no address, so it
        // breaks this property too.
        require(parse_bus_address(bus_address_text(where)) == where,
                "--device reads back as it is shown", bus_address_text(where));
    }
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    require(command.sha256.isEmpty() || digest.match(command.sha256).hasMatch(),
            "--sha256 kept as 64 lower-case digits", command.sha256);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The arguments, each ended by a NUL byte as in argv.
    std::vector<QByteArray> words = fuzz::fields(data, size, '\0', size + 1);
    // There is at least one word even for empty input, which the front() below relies on. The
    // minimum keeps resize from adding words.
    words.resize(std::min<std::size_t>(words.size(), 64));
    std::vector<QByteArray> owned{"vk35r-upgrade"};
    owned.insert(owned.end(), words.begin(), words.end());
    // These pointers lead into the buffers of `owned`, which must stay unchanged while argv is in
    // use.
    std::vector<char*> argv;
    for (QByteArray& word : owned)
        argv.push_back(word.data());
    // The closing null pointer is not counted in argc, as for main.
    argv.push_back(nullptr);
    const int argc = int(owned.size());

    const QStringList arguments = program_arguments(argc, argv.data(), HostPlatform::other);
    // The program's name is not among the arguments, so sizes match without it; the loop below
    // indexes `words` on the strength of this.
    require(arguments.size() == qsizetype(words.size()), "every argument kept off macOS");
    QStringList kept_on_macos;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        require(arguments[i] == QString::fromLocal8Bit(words[size_t(i)]), "an argument as given",
                arguments[i]);
        if (!arguments[i].startsWith(QLatin1String("-psn_")))
            kept_on_macos.append(arguments[i]);
    }
    require(program_arguments(argc, argv.data(), HostPlatform::macos) == kept_on_macos,
            "macOS leaves out the Finder's -psn_ argument alone");

    // The parser gets the list with any -psn_ arguments still in it.
    check_parsed(parse_command_line(arguments));
    // A value on its own, as --device takes it.
    const QString value = QString::fromUtf8(words.front());
    if (const std::optional<BusAddress> where = parse_bus_address(value))
        require(parse_bus_address(bus_address_text(*where)) == *where, "BUS:ADDR round trip",
                value);
    return 0;
}
