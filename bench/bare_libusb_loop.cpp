// vk35r-bare-loop IMAGE: the upgrade's three frames sent to the first 0483:2025 device by a bare
// libusb loop, in 1024-byte synchronous bulk writes, each followed by the 4-byte reply read in
// one synchronous bulk read, as the tool chunks them; no retries, no logging. Prints the
// milliseconds from the first write to the last reply, or says what failed (status 1). A
// yardstick for the tool's own transfer loop on the same device, not part of it.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr int kChunk = 1024;
constexpr unsigned kTimeoutMs = 1000;

std::vector<unsigned char> frame(int step, const std::vector<unsigned char>& image) {
    std::vector<unsigned char> bytes{0x1f, 0x1b, 0x1f, 0x00,
                                     0x00, 0x01, 0xf0, static_cast<unsigned char>(step - 1)};
    if (step == 3)
        bytes.insert(bytes.end(), image.begin() + 8, image.end());
    else
        bytes.insert(bytes.end(), image.begin() + (step - 1) * 4, image.begin() + step * 4);
    return bytes;
}

std::vector<unsigned char> expected_reply(int step, const std::vector<unsigned char>& sent) {
    if (step == 3)
        return {sent.end() - 4, sent.end()};
    return {sent.begin() + 8, sent.begin() + 12};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vk35r-bare-loop IMAGE\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<unsigned char> image{std::istreambuf_iterator<char>(file), {}};
    if (image.size() < 8) {
        std::fprintf(stderr, "the image needs 8 bytes at least\n");
        return 2;
    }
    libusb_context* context = nullptr;
    if (libusb_init(&context) < 0)
        return 1;
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x0483, 0x2025);
    if (handle == nullptr) {
        std::fprintf(stderr, "no device to open\n");
        return 1;
    }
    libusb_config_descriptor* config = nullptr;
    unsigned char in = 0;
    unsigned char out = 0;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) == 0) {
        const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const unsigned char address = setting.endpoint[e].bEndpointAddress;
            ((address & LIBUSB_ENDPOINT_IN) ? in : out) = address;
        }
        libusb_free_config_descriptor(config);
    }
    int status = 1;
    if (in != 0 && out != 0 && libusb_claim_interface(handle, 0) == 0) {
        const auto started = std::chrono::steady_clock::now();
        bool ok = true;
        for (int step = 1; step <= 3 && ok; ++step) {
            std::vector<unsigned char> bytes = frame(step, image);
            for (std::size_t offset = 0; offset < bytes.size() && ok; offset += kChunk) {
                const int length =
                    static_cast<int>(std::min<std::size_t>(kChunk, bytes.size() - offset));
                int sent = 0;
                ok = libusb_bulk_transfer(handle, out, bytes.data() + offset, length, &sent,
                                          kTimeoutMs) == 0 &&
                     sent == length;
            }
            unsigned char reply[4];
            int got = 0;
            ok = ok && libusb_bulk_transfer(handle, in, reply, 4, &got, kTimeoutMs) == 0 &&
                 got == 4 &&
                 std::vector<unsigned char>(reply, reply + 4) == expected_reply(step, bytes);
        }
        const auto elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
        if (ok) {
            std::printf("%.1f\n", elapsed.count());
            status = 0;
        } else {
            std::fprintf(stderr, "a transfer failed or a reply differed\n");
        }
        libusb_release_interface(handle, 0);
    }
    libusb_close(handle);
    libusb_exit(context);
    return status;
}
