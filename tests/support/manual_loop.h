#pragma once

#include <boost/asio/io_context.hpp>

#include "monitor/base/host_clock.h"

namespace monitor_test {

// Runs every handler that is due on the host's manual clock, without waiting.
inline void run_due(boost::asio::io_context& io) {
    while (io.poll() > 0) {
    }
    io.restart();
}

}  // namespace monitor_test
