#include "ffs_function.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <unistd.h>

namespace vk35r::system_unit {
namespace {

struct [[gnu::packed]] InterfaceDescriptors {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio in;
    usb_endpoint_descriptor_no_audio out;
};

struct [[gnu::packed]] Descriptors {
    usb_functionfs_descs_head_v2 header;
    __le32 fs_count;
    __le32 hs_count;
    InterfaceDescriptors fs;
    InterfaceDescriptors hs;
};

constexpr char kInterfaceName[] = "VK35R upgrade";

struct [[gnu::packed]] Strings {
    usb_functionfs_strings_head header;
    __le16 language;
    char name[sizeof kInterfaceName];
};

InterfaceDescriptors interface_descriptors(std::uint16_t max_packet) {
    InterfaceDescriptors d{};
    d.interface.bLength = sizeof d.interface;
    d.interface.bDescriptorType = USB_DT_INTERFACE;
    d.interface.bNumEndpoints = 2;
    d.interface.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
    d.interface.iInterface = 1;
    for (auto* endpoint : {&d.in, &d.out}) {
        endpoint->bLength = sizeof *endpoint;
        endpoint->bDescriptorType = USB_DT_ENDPOINT;
        endpoint->bmAttributes = USB_ENDPOINT_XFER_BULK;
        endpoint->wMaxPacketSize = htole16(max_packet);
    }
    d.in.bEndpointAddress = 1 | USB_DIR_IN;
    d.out.bEndpointAddress = 2 | USB_DIR_OUT;
    return d;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void write_whole(int fd, const void* data, std::size_t size, const char* what) {
    if (write(fd, data, size) != static_cast<ssize_t>(size))
        fail(what);
}

int open_endpoint(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        fail("open " + path);
    return fd;
}

} // namespace

FfsFunction::FfsFunction(const std::string& mount, EventSink on_event)
    : on_event_(std::move(on_event)) {
    ep0_ = open((mount + "/ep0").c_str(), O_RDWR);
    if (ep0_ < 0)
        fail("open " + mount + "/ep0");
    Descriptors descriptors{};
    descriptors.header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    descriptors.header.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    descriptors.header.length = htole32(sizeof descriptors);
    descriptors.fs_count = htole32(3);
    descriptors.hs_count = htole32(3);
    descriptors.fs = interface_descriptors(64);
    descriptors.hs = interface_descriptors(512);
    write_whole(ep0_, &descriptors, sizeof descriptors, "writing the descriptors");
    Strings strings{};
    strings.header.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    strings.header.length = htole32(sizeof strings);
    strings.header.str_count = htole32(1);
    strings.header.lang_count = htole32(1);
    strings.language = htole16(0x0409);
    std::memcpy(strings.name, kInterfaceName, sizeof kInterfaceName);
    write_whole(ep0_, &strings, sizeof strings, "writing the strings");
    // The endpoint files come in the order of the descriptors.
    in_ = open_endpoint(mount + "/ep1");
    out_ = open_endpoint(mount + "/ep2");
    events_ = std::thread([this] { handle_events(); });
}

FfsFunction::~FfsFunction() {
    stop();
    events_.join();
    close(out_);
    close(in_);
    close(ep0_);
}

long FfsFunction::read_out(std::span<std::uint8_t> room) {
    const ssize_t got = read(out_, room.data(), room.size());
    return got < 0 ? -errno : got;
}

long FfsFunction::write_in(std::span<const std::uint8_t> bytes) {
    const ssize_t sent = write(in_, bytes.data(), bytes.size());
    return sent < 0 ? -errno : sent;
}

int FfsFunction::halt_out() {
    // FunctionFS halts an endpoint that is used against its direction: a write to an OUT one.
    const std::uint8_t byte = 0;
    const ssize_t result = write(out_, &byte, 1);
    return result < 0 && errno == EBADMSG ? 0 : -errno;
}

void FfsFunction::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    // A signal without SA_RESTART ends the event thread's blocking read.
    pthread_kill(events_.native_handle(), SIGUSR1);
}

void FfsFunction::handle_events() {
    usb_functionfs_event events[4];
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        const ssize_t got = read(ep0_, events, sizeof events);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof events[0]; ++i) {
            switch (events[i].type) {
            case FUNCTIONFS_BIND:
                on_event_("bind");
                break;
            case FUNCTIONFS_UNBIND:
                on_event_("unbind");
                break;
            case FUNCTIONFS_ENABLE:
                on_event_("enable");
                break;
            case FUNCTIONFS_DISABLE:
                on_event_("disable");
                break;
            case FUNCTIONFS_SUSPEND:
                on_event_("suspend");
                break;
            case FUNCTIONFS_RESUME:
                on_event_("resume");
                break;
            case FUNCTIONFS_SETUP: {
                on_event_("setup");
                // The unit serves no request of its own: I/O against the request's direction
                // stalls it.
                std::uint8_t byte = 0;
                if (events[i].u.setup.bRequestType & USB_DIR_IN) [[maybe_unused]]
                    const ssize_t r = read(ep0_, &byte, 0);
                else [[maybe_unused]]
                    const ssize_t w = write(ep0_, &byte, 0);
                break;
            }
            default:
                break;
            }
        }
    }
}

} // namespace vk35r::system_unit
