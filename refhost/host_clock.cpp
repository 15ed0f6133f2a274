#include "refhost/host_clock.h"

namespace refhost {
namespace {
std::atomic<bool> manual{false};
std::atomic<HostClock::rep> manual_ticks{0};
}  // namespace

HostClock::time_point HostClock::now() noexcept {
    if (manual.load(std::memory_order_relaxed))
        return time_point(duration(manual_ticks.load(std::memory_order_relaxed)));
    return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

void HostClock::use_manual_time() {
    // Far from zero, so code that subtracts intervals from "now" stays positive.
    manual_ticks = std::chrono::duration_cast<duration>(std::chrono::hours(1000)).count();
    manual = true;
}

void HostClock::advance(duration step) {
    manual_ticks += step.count();
}

void HostClock::use_real_time() {
    manual = false;
}

}  // namespace refhost
