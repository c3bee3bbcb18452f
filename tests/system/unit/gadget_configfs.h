#pragma once

#include <string>

namespace vk35r::system_unit {

// One USB gadget made through configfs: vendor 0483, product 2025, one configuration holding one
// FunctionFS function, whose file system is mounted at `ffs_mount()`. Binding it to a device
// controller plugs the unit in; unbinding pulls it. The destructor unbinds it and takes it apart.
class Gadget {
public:
    struct Strings {
        std::string product;
        std::string serial; // any bytes; the kernel sends them as the serial number string
    };

    // `name` names the gadget, its function and its mount; `full_speed` caps it at 12 Mbit/s.
    Gadget(std::string name, const Strings& strings, bool full_speed);
    ~Gadget();
    Gadget(const Gadget&) = delete;
    Gadget& operator=(const Gadget&) = delete;

    const std::string& ffs_mount() const { return mount_; }

    // Writes the controller's name (e.g. dummy_udc.0) to the gadget's UDC file, or nothing to
    // unbind it. Throws when the kernel refuses.
    void bind(const std::string& udc);
    void unbind();

private:
    std::string name_;
    std::string root_;
    std::string mount_;
    bool mounted_ = false;
};

} // namespace vk35r::system_unit
