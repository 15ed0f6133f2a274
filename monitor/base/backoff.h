#pragma once

#include <algorithm>
#include <chrono>

namespace monitor {

// A retry delay that doubles from min to max and starts over after reset().
class Backoff {
public:
    Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max)
        : min_(min), max_(std::max(min, max)), next_(min_) {}

    std::chrono::milliseconds next() {
        const auto now = next_;
        next_ = std::min(next_ * 2, max_);
        return now;
    }
    void reset() { next_ = min_; }

private:
    std::chrono::milliseconds min_;
    std::chrono::milliseconds max_;
    std::chrono::milliseconds next_;
};

}  // namespace monitor
