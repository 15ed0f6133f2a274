#include "simulator/line_pacing.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace line_pacing {

namespace {
// A line whose buffer is full is looked at again this often (a stop request).
constexpr int kFullLineWakeMs = 200;
}  // namespace

Clock::time_point request_end(Clock::time_point first_arrival, Clock::time_point last_arrival,
                              std::size_t length) {
    return std::max(last_arrival, first_arrival + kCharacterTime * static_cast<long>(length));
}

bool write_paced(int fd, const std::vector<std::uint8_t>& frame, Clock::time_point start,
                 const volatile std::sig_atomic_t& stop) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        if (stop != 0) return false;
        std::this_thread::sleep_until(start + kCharacterTime * static_cast<long>(sent + 1));
        // Everything due by now goes in one write: never ahead of the wire.
        const auto elapsed = Clock::now() - start;
        const auto due =
            std::min<std::size_t>(frame.size(), static_cast<std::size_t>(elapsed / kCharacterTime));
        const ssize_t n = write(fd, frame.data() + sent, due - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd line{fd, POLLOUT, 0};
            poll(&line, 1, kFullLineWakeMs);
        } else if (n < 0 && errno != EINTR) {
            throw std::runtime_error(std::strerror(errno));
        }
    }
    return true;
}

}  // namespace line_pacing
