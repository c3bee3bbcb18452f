#pragma once

// One run of the seeded fault campaign: an image and a mix of faults for the emulated device,
// drawn from the campaign's seed and the run's number alone, so that any run can be replayed.

#include "device_script.h"
#include "protocol_frames.h"

#include <cstdint>
#include <string>

namespace vk35r::emulated::soak {

struct RunPlan {
    testing::Bytes image;
    DeviceScript script;
    // Every fault of the mix is one that the tool's retries must get over, and the device can
    // confirm the image: the run has to succeed.
    bool must_succeed = false;
    // The image size and the faults, for the line that reports a failed run.
    std::string summary;
};

RunPlan plan_run(std::uint32_t seed, int run);

// The bulk transfers of a run without faults, and the chunks among them that carry the frames.
int write_chunks(std::size_t image_size);
int healthy_transfers(std::size_t image_size, bool split_replies);

} // namespace vk35r::emulated::soak
