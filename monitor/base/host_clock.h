#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>

namespace monitor {

// The host's monotonic clock. It reads the steady clock, unless a test has
// switched it to manual time, which moves only when the test advances it; the
// test then runs the event loop with poll() so nothing waits for real.
struct HostClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<HostClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;

    // Tests only: manual time starting from an arbitrary epoch, advanced by hand.
    static void use_manual_time();
    static void advance(duration step);
    static void use_real_time();
};

// How long the event loop may block for a timer: in manual time not at all,
// since only the test moves the clock.
struct HostWaitTraits {
    static HostClock::duration to_wait_duration(const HostClock::duration& d);
    static HostClock::duration to_wait_duration(const HostClock::time_point& t);
};

using HostTimer = boost::asio::basic_waitable_timer<HostClock, HostWaitTraits>;

}  // namespace monitor
