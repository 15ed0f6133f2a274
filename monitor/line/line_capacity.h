#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace monitor {

// What one line can carry: its devices take turns, so each round of each
// device is time the others wait. A device's round costs the longer of its
// wire time (every request and reply at the line's speed, with the silence
// before each frame) and how long it held the line the last time it
// completed one (turnaround and the host's own pauses included). A device
// not measured yet is taken to cost what the measured ones do on average.
//
// With the load the sum of cost / poll interval over the devices, the line
// keeps up while the load is at most 1; above, every interval stretches by
// the load, so the shortest interval it can hold is the shortest asked times
// the load.
class LineCapacity {
public:
    using Duration = std::chrono::microseconds;

    // The next device on the line, polled every `interval`; its index is the
    // count of devices added before it.
    void add(std::chrono::milliseconds interval);
    // Device `index` completed a round: `wire` on the wire, holding the line `held`.
    void round_completed(std::size_t index, Duration wire, Duration held);

    bool known() const { return measured_ != 0; }
    // The shortest poll interval asked on the line.
    std::chrono::milliseconds asked() const { return asked_; }
    // The shortest interval the line can hold for that device, rounded up to
    // a tenth of a second; the interval asked where the line keeps up.
    std::chrono::milliseconds holdable() const;
    bool oversubscribed() const { return known() && load_per_mille() > 1000; }
    // A device's round, as last measured or estimated (zero before any).
    Duration round_cost() const;

private:
    std::int64_t load_per_mille() const;

    std::vector<std::chrono::milliseconds> intervals_;
    std::vector<Duration> costs_;  // zero: not measured yet
    std::size_t measured_ = 0;
    std::chrono::milliseconds asked_{0};
};

}  // namespace monitor
