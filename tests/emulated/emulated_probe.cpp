// Plays the host's side of the upgrade protocol through the LibusbLayer, the way the tool does,
// on the first attached device: detaches a kernel driver, sets the configuration, sends the
// three frames of a test image of the size given and checks each reply. Prints what it read.
// Exit status: 0 all replies as expected, 1 a reply was not, 2 no device, 3 a USB failure,
// after which it says whether the device is still attached.

#include "host_session.h"
#include "usb_link/libusb_layer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace vk35r;
using namespace vk35r::emulated::testing;

namespace {

std::string hex(const Bytes& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x ", byte);
        text += digits;
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t image_size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
    const Bytes image = test_image(std::max<std::size_t>(image_size, 8));
    try {
        const std::shared_ptr<DeviceHandle> handle =
            LibusbLayer().open_first(vk35r::emulated::kVendorId, vk35r::emulated::kProductId);
        if (!handle) {
            std::puts("no device");
            return 2;
        }
        if (handle->kernel_driver_active(0))
            handle->detach_kernel_driver(0);
        handle->set_configuration();
        for (int step = 1; step <= kSteps; ++step) {
            write_frame(*handle, frame(step, image));
            const Bytes reply = read_reply(*handle);
            std::printf("step %d: %s\n", step, hex(reply).c_str());
            if (reply != expected_reply(step, image))
                return 1;
        }
        handle->release();
    } catch (const UsbFailure& failure) {
        std::printf("%s\n", failure.what());
        const bool attached = LibusbLayer().open_first(vk35r::emulated::kVendorId,
                                                       vk35r::emulated::kProductId) != nullptr;
        std::puts(attached ? "device still attached" : "device left the bus");
        return 3;
    }
    return 0;
}
