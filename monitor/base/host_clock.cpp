/*
 * Serves time either from the steady clock or from a hand-moved tick counter, chosen on each call
 * by one process-wide flag. The wait functions read the same flag, so a timer's clock and its wait
 * switch together.
 */
#include "monitor/base/host_clock.h"

#include <atomic>

namespace monitor {
namespace {
std::atomic<bool> manual{false};
std::atomic<HostClock::rep> manual_ticks{0};
}  // namespace

HostClock::time_point HostClock::now() noexcept {
    if (manual.load(std::memory_order_relaxed))
        return time_point(duration(manual_ticks.load(std::memory_order_relaxed)));
    // Same tick count under this clock's own time_point type.
    return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

void HostClock::use_manual_time() {
    // Far from zero, so code that subtracts intervals from "now" stays positive.
    manual_ticks = std::chrono::duration_cast<duration>(std::chrono::hours(1000)).count();
    manual = true;
}

HostClock::duration HostWaitTraits::to_wait_duration(const HostClock::duration& d) {
    return manual.load(std::memory_order_relaxed) ? HostClock::duration::zero() : d;
}

// A time point already passed gives a negative wait in real time, zero in manual time.
HostClock::duration HostWaitTraits::to_wait_duration(const HostClock::time_point& t) {
    return to_wait_duration(t - HostClock::now());
}

void HostClock::advance(duration step) {
    manual_ticks += step.count();
}

void HostClock::use_real_time() {
    manual = false;
}

}  // namespace monitor
