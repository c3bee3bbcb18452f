#pragma once

// What every run of the fault campaign must show, whatever faults it met.

#include "soak_plan.h"
#include "soak_run.h"

#include <chrono>
#include <string>
#include <vector>

namespace vk35r::emulated::soak {

// The one outcome a run reported to the user.
enum class Reported {
    success,
    error_box,
    header_failed,
    length_failed,
    data_failed,
    nothing,
    several,
};

const char* name_of(Reported reported);
Reported reported_by(const RunOutcome& outcome);

// How long a run may take: each chunk written and each reply read gets two attempts of one
// time-out each, and the preparation and the final detection a fixed allowance.
std::chrono::milliseconds run_bound(std::size_t image_size);

// The invariants that the run broke, each as a sentence; empty when it kept them all.
std::vector<std::string> broken_invariants(const RunPlan& plan, const RunOutcome& outcome);

} // namespace vk35r::emulated::soak
