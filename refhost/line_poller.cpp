#include "refhost/line_poller.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace refhost {

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Completed: return "completed";
        case Outcome::Restored: return "restored";
        case Outcome::Timeout: return "timeout";
        case Outcome::FrameError: return "frame error";
        case Outcome::ExceptionReply: return "exception reply";
        case Outcome::Ignored: return "reply ignored";
    }
    return "?";
}

namespace {
constexpr unsigned char kExceptionBit = 0x80;  // set on the function code of an exception reply

// Modbus fixes the gap at 1.75 ms above 19200 baud; below, 3.5 characters.
std::chrono::microseconds interframe_silence(std::chrono::microseconds char_time, unsigned baud) {
    if (baud > 19200) return std::chrono::microseconds(1750);
    return char_time * 7 / 2;
}
}  // namespace

LinePoller::LinePoller(boost::asio::io_context& io, const LineConfig& config,
                       std::unique_ptr<ByteStream> stream, const SerialFormat& format,
                       RoundEnd on_round, LineFailure on_failure)
    : io_(io),
      config_(config),
      stream_(std::move(stream)),
      char_time_(character_time(format)),
      silence_(interframe_silence(char_time_, format.baud)),
      on_round_(std::move(on_round)),
      on_failure_(std::move(on_failure)),
      quiet_since_(Clock::now()),
      silence_timer_(io),
      reply_timer_(io) {}

void LinePoller::attach(DeviceSlot& slot) {
    slot.line = this;
    devices_.push_back(&slot);
}

void LinePoller::start() {
    stream_->start([this](unsigned char* data, std::size_t n) { on_bytes(data, n); },
                   [this](const std::string& why) {
                       if (!stopped_) on_failure_(config_.port + ": " + why);
                   });
    const auto now = Clock::now();
    for (DeviceSlot* slot : devices_) arm_poll(*slot, now);
}

void LinePoller::stop() {
    stopped_ = true;
    for (DeviceSlot* slot : devices_) slot->poll_timer.cancel();
    silence_timer_.cancel();
    reply_timer_.cancel();
    stream_->close();
}

void LinePoller::arm_poll(DeviceSlot& slot, Clock::time_point at) {
    slot.poll_timer.expires_at(at);
    slot.poll_timer.async_wait([this, &slot](const boost::system::error_code& ec) {
        if (!ec) poll_due(slot);
    });
}

void LinePoller::poll_due(DeviceSlot& slot) {
    if (stopped_) return;
    // A round still running or waiting its turn is not queued twice.
    if (!slot.queued && active_ != &slot) {
        slot.queued = true;
        queue_.push_back(&slot);
    }
    const auto period = std::chrono::milliseconds(slot.config.poll_ms);
    arm_poll(slot, std::max(slot.poll_timer.expiry() + period, Clock::now()));
    next_round();
}

void LinePoller::next_round() {
    if (stopped_ || active_ != nullptr || queue_.empty()) return;
    active_ = queue_.front();
    queue_.pop_front();
    active_->queued = false;
    active_->published_in_round = false;
    active_->device->RefreshStatus();
    if (request_pending_) {
        flush_request();
    } else {
        end_round(Outcome::Ignored);
    }
}

int LinePoller::send(DeviceSlot& slot, const unsigned char* data, unsigned int length) {
    if (&slot != active_ || request_pending_ || stopped_) return -1;
    request_.assign(data, data + length);
    request_pending_ = true;
    return static_cast<int>(length);
}

void LinePoller::flush_request() {
    const auto ready = quiet_since_ + silence_;
    if (Clock::now() >= ready) {
        transmit();
        return;
    }
    silence_timer_.expires_at(ready);
    // Bytes may arrive meanwhile and move the quiet point: look again.
    silence_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) flush_request();
    });
}

void LinePoller::transmit() {
    request_pending_ = false;
    const auto on_air = char_time_ * static_cast<long>(request_.size());
    stream_->write(request_, [this, on_air] {
        // The kernel has the bytes; they are on the wire for on_air yet.
        quiet_since_ = Clock::now() + on_air;
        reply_seen_ = 0;
        awaiting_reply_ = true;
        reply_timer_.expires_after(on_air + std::chrono::milliseconds(config_.timeout_ms));
        reply_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) on_reply_timeout();
        });
    });
}

void LinePoller::on_bytes(unsigned char* data, std::size_t length) {
    quiet_since_ = std::max(quiet_since_, Clock::now());
    // Bytes outside a reply window (late replies, noise) belong to no one.
    if (!awaiting_reply_ || stopped_) return;
    for (std::size_t i = 0; i < length && reply_seen_ < sizeof reply_head_; ++i) {
        reply_head_[reply_seen_++] = data[i];
    }
    const int result = active_->modbus.process(data, static_cast<unsigned int>(length));
    if (result == 0) return;

    awaiting_reply_ = false;
    reply_timer_.cancel();
    if (result < 0) {
        const bool exception = reply_seen_ == 2 && request_.size() > 1 &&
                               reply_head_[1] == (request_[1] | kExceptionBit);
        end_round(exception ? Outcome::ExceptionReply : Outcome::FrameError);
    } else if (request_pending_) {
        flush_request();
    } else {
        end_round(active_->published_in_round ? Outcome::Completed : Outcome::Ignored);
    }
}

void LinePoller::on_reply_timeout() {
    if (!awaiting_reply_) return;
    awaiting_reply_ = false;
    active_->modbus.abandon_request();
    // RTU has no transaction ids: a reply that is merely late would be taken
    // for the answer to the next request. Keep the line quiet for another
    // timeout before anyone asks again.
    quiet_since_ =
        std::max(quiet_since_, Clock::now() + std::chrono::milliseconds(config_.timeout_ms));
    end_round(Outcome::Timeout);
}

void LinePoller::end_round(Outcome outcome) {
    DeviceSlot& slot = *active_;
    active_ = nullptr;
    on_round_(slot, outcome);
    // Let the finished round's handlers unwind before the next one starts.
    boost::asio::post(io_, [this] { next_round(); });
}

}  // namespace refhost
