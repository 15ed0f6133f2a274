#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "refhost/byte_stream.h"
#include "refhost/device_slot.h"

namespace refhost {

enum class Outcome { Completed, Restored, Timeout, FrameError, ExceptionReply, Ignored };
const char* outcome_name(Outcome outcome);

// One line: its devices take turns, one round at a time, one request at a
// time. Each request waits for 3.5 character times of silence on the line;
// a reply that does not come within the line's timeout is abandoned and the
// round stays broken until that device's next poll.
class LinePoller {
public:
    using RoundEnd = std::function<void(DeviceSlot&, Outcome)>;
    using LineFailure = std::function<void(const std::string&)>;

    LinePoller(boost::asio::io_context& io, const LineConfig& config,
               std::unique_ptr<ByteStream> stream, const SerialFormat& format, RoundEnd on_round,
               LineFailure on_failure);

    void attach(DeviceSlot& slot);
    // Starts reading and polls every device now, then at its interval.
    void start();
    void stop();
    // A device's request; only the device whose round runs may send.
    int send(DeviceSlot& slot, const unsigned char* data, unsigned int length);

    const LineConfig& config() const { return config_; }

private:
    using Clock = std::chrono::steady_clock;

    void poll_due(DeviceSlot& slot);
    void arm_poll(DeviceSlot& slot, Clock::time_point at);
    void next_round();
    void flush_request();
    void transmit();
    void on_bytes(unsigned char* data, std::size_t length);
    void on_reply_timeout();
    void end_round(Outcome outcome);

    boost::asio::io_context& io_;
    LineConfig config_;
    std::unique_ptr<ByteStream> stream_;
    std::chrono::microseconds char_time_;
    std::chrono::microseconds silence_;
    RoundEnd on_round_;
    LineFailure on_failure_;

    std::vector<DeviceSlot*> devices_;
    std::deque<DeviceSlot*> queue_;
    DeviceSlot* active_ = nullptr;
    std::vector<unsigned char> request_;
    bool request_pending_ = false;
    bool awaiting_reply_ = false;
    unsigned char reply_head_[2] = {};
    std::size_t reply_seen_ = 0;
    Clock::time_point quiet_since_;  // end of the last byte on the line, either way
    boost::asio::steady_timer silence_timer_;
    boost::asio::steady_timer reply_timer_;
    bool stopped_ = false;
};

}  // namespace refhost
