/*
 * Estimates from measured rounds how heavily a line's devices load it and which poll interval it
 * can hold. add() gives each device a place in two parallel vectors, round_completed() fills in
 * its cost, and the queries compute the load afresh from them.
 */
#include "monitor/line/line_capacity.h"

#include <algorithm>

namespace monitor {

void LineCapacity::add(std::chrono::milliseconds interval) {
    asked_ = intervals_.empty() ? interval : std::min(asked_, interval);
    intervals_.push_back(interval);
    costs_.push_back(Duration(0));
}

void LineCapacity::round_completed(std::size_t index, Duration wire, Duration held) {
    if (index >= costs_.size()) return;
    // Counts a device once, at its first measurement; the minimum of 1 us below keeps a measured
    // cost from looking unmeasured.
    if (costs_[index] == Duration(0)) ++measured_;
    costs_[index] = std::max({wire, held, Duration(1)});
}

LineCapacity::Duration LineCapacity::round_cost() const {
    if (measured_ == 0) return Duration(0);
    Duration sum(0);
    for (const Duration cost : costs_) sum += cost;
    // Unmeasured devices add zero to the sum, so this is the mean of the measured ones.
    return sum / static_cast<Duration::rep>(measured_);
}

std::int64_t LineCapacity::load_per_mille() const {
    const Duration estimate = round_cost();
    std::int64_t load = 0;
    for (std::size_t i = 0; i < costs_.size(); ++i) {
        const Duration cost = costs_[i] != Duration(0) ? costs_[i] : estimate;
        const Duration interval = std::max(Duration(intervals_[i]), Duration(1));
        // A round of 50 ms every 100 ms adds 500.
        load += cost.count() * 1000 / interval.count();
    }
    return load;
}

std::chrono::milliseconds LineCapacity::holdable() const {
    if (!oversubscribed()) return asked_;
    constexpr std::int64_t kStepMs = 100;
    const std::int64_t ms = asked_.count() * load_per_mille() / 1000;
    // Rounds up: 1000 ms asked at a load of 1234 gives 1234, then 1300 ms.
    return std::chrono::milliseconds((ms + kStepMs - 1) / kStepMs * kStepMs);
}

}  // namespace monitor
