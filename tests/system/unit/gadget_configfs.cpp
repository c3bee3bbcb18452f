#include "gadget_configfs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk35r::system_unit {
namespace {

constexpr const char* kGadgets = "/sys/kernel/config/usb_gadget";

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        fail("mkdir " + path);
}

// configfs takes an attribute in one write; a newline would become part of a string.
void write_attribute(const std::string& path, const std::string& value) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        fail("open " + path);
    const std::string text = value.empty() ? std::string("\n") : value;
    const ssize_t written = write(fd, text.data(), text.size());
    const int saved = errno;
    close(fd);
    errno = saved;
    if (written != static_cast<ssize_t>(text.size()))
        fail("write " + path);
}

} // namespace

Gadget::Gadget(std::string name, const Strings& strings, bool full_speed)
    : name_(std::move(name))
    , root_(std::string(kGadgets) + "/" + name_)
    , mount_("/run/ffs/" + name_) {
    make_dir(root_);
    write_attribute(root_ + "/idVendor", "0x0483");
    write_attribute(root_ + "/idProduct", "0x2025");
    write_attribute(root_ + "/bcdDevice", "0x0100");
    write_attribute(root_ + "/bcdUSB", "0x0200");
    if (full_speed)
        write_attribute(root_ + "/max_speed", "full-speed");
    make_dir(root_ + "/strings/0x409");
    write_attribute(root_ + "/strings/0x409/manufacturer", "VK35R test rig");
    write_attribute(root_ + "/strings/0x409/product", strings.product);
    if (!strings.serial.empty())
        write_attribute(root_ + "/strings/0x409/serialnumber", strings.serial);
    make_dir(root_ + "/configs/c.1");
    write_attribute(root_ + "/configs/c.1/MaxPower", "100");
    const std::string function = root_ + "/functions/ffs." + name_;
    make_dir(function);
    const std::string link = root_ + "/configs/c.1/ffs." + name_;
    if (symlink(function.c_str(), link.c_str()) != 0 && errno != EEXIST)
        fail("symlink " + link);
    make_dir("/run/ffs");
    make_dir(mount_);
    if (mount(name_.c_str(), mount_.c_str(), "functionfs", 0, nullptr) != 0)
        fail("mount functionfs at " + mount_);
    mounted_ = true;
}

Gadget::~Gadget() {
    // Best effort: the guest is thrown away after its cases in any case.
    const int fd = open((root_ + "/UDC").c_str(), O_WRONLY);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t ignored = write(fd, "\n", 1);
        close(fd);
    }
    if (mounted_)
        umount2(mount_.c_str(), MNT_DETACH);
    rmdir(mount_.c_str());
    unlink((root_ + "/configs/c.1/ffs." + name_).c_str());
    rmdir((root_ + "/configs/c.1").c_str());
    rmdir((root_ + "/functions/ffs." + name_).c_str());
    rmdir((root_ + "/strings/0x409").c_str());
    rmdir(root_.c_str());
}

void Gadget::bind(const std::string& udc) {
    write_attribute(root_ + "/UDC", udc);
}

void Gadget::unbind() {
    write_attribute(root_ + "/UDC", "");
}

} // namespace vk35r::system_unit
