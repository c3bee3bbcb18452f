#pragma once

#include "usb_link/usb_layer.h"

namespace vk35r {

// The USB layer as seen by a tool told which device to use: every search finds that device
// only, by its bus and address, or nothing.
class ChosenDeviceLayer final : public UsbLayer {
public:
    ChosenDeviceLayer(UsbLayer& usb, BusAddress chosen)
        : usb_(usb)
        , chosen_(chosen) {}

    std::shared_ptr<DeviceHandle> open_first(std::uint16_t vendor_id,
                                             std::uint16_t product_id) override {
        return usb_.open_at(vendor_id, product_id, chosen_);
    }
    std::vector<ListedDevice> list(std::uint16_t vendor_id, std::uint16_t product_id) override {
        std::vector<ListedDevice> listed = usb_.list(vendor_id, product_id);
        std::erase_if(listed,
                      [this](const ListedDevice& device) { return device.where != chosen_; });
        return listed;
    }
    std::shared_ptr<DeviceHandle> open_at(std::uint16_t vendor_id, std::uint16_t product_id,
                                          BusAddress where) override {
        return where == chosen_ ? usb_.open_at(vendor_id, product_id, where) : nullptr;
    }

private:
    UsbLayer& usb_;
    const BusAddress chosen_;
};

} // namespace vk35r
