#pragma once

#include <boost/asio/io_context.hpp>

#include "refhost/host_clock.h"

namespace refhost_test {

// Runs every handler that is due on the host's manual clock, without waiting.
// The loop arms its timer descriptor in real time, so after the test moves
// the clock a timer that is already due is added to make the loop look at
// its timers now.
inline void run_due(boost::asio::io_context& io) {
    refhost::HostTimer kick(io);
    kick.expires_at(refhost::HostClock::time_point::min());
    kick.async_wait([](const boost::system::error_code&) {});
    while (io.poll() > 0) {
    }
    io.restart();
}

}  // namespace refhost_test
