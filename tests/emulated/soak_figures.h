#pragma once

// The campaign's figures, tallied run by run and written as JSON.

#include "soak_invariants.h"
#include "soak_plan.h"
#include "soak_run.h"

#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace vk35r::emulated::soak {

class Figures {
public:
    Figures(std::uint32_t seed, int first_run);

    void add(int run, const RunPlan& plan, const RunOutcome& outcome, bool passed);

    int passed() const { return passed_; }
    int failed() const { return failed_; }

    // Writes the figures to `path`, making its directory; false when it cannot.
    bool save(const QString& path, std::chrono::milliseconds campaign_time) const;

private:
    std::uint32_t seed_;
    int first_run_;
    int passed_ = 0;
    int failed_ = 0;
    int must_succeed_ = 0;
    int succeeded_ = 0;
    std::array<long, kStruckFaultKinds> faults_{};
    std::map<std::string, int> reported_;
    long long bytes_checked_ = 0;
    std::chrono::milliseconds total_time_{0};
    std::chrono::milliseconds longest_time_{0};
    int longest_run_ = -1;
    std::chrono::milliseconds least_spare_{std::chrono::milliseconds::max()};
    int least_spare_run_ = -1;
};

} // namespace vk35r::emulated::soak
