#include "monitor/line/line_poller.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "monitor/base/line_port.h"

namespace monitor {

const char* line_state_name(LineState state) {
    return state == LineState::Up ? "up" : "down";
}

namespace {
constexpr unsigned char kExceptionBit = 0x80;  // set on the function code of an exception reply
// Writes that miss this many deadlines in a row mean the far end stopped reading.
constexpr unsigned kStallsBeforeReopen = 3;
}  // namespace

LinePoller::LinePoller(boost::asio::io_context& io, const LineConfig& config,
                       const SerialFormat& format, std::unique_ptr<LineOpener> opener,
                       RoundEnd on_round, StateChange on_state)
    : io_(io),
      config_(config),
      format_(format),
      char_time_(character_time(format)),
      silence_(interframe_silence(format)),
      timeout_(config.timeout_ms),
      opener_(std::move(opener)),
      on_round_(std::move(on_round)),
      on_state_(std::move(on_state)),
      backoff_(std::chrono::milliseconds(config.reconnect_min_ms),
               std::chrono::milliseconds(config.reconnect_max_ms)),
      reopen_timer_(io),
      quiet_since_(Clock::now()),
      quiet_needed_(silence_),
      timer_(io) {
    if (port_kind(config.port) == PortKind::ModbusTcp) mbap_.emplace();
}

LinePoller::~LinePoller() {
    stop();
}

int send_on_line(DeviceSlot& slot, const unsigned char* data, unsigned int length) {
    return slot.poller.line != nullptr ? slot.poller.line->send(slot, data, length) : -1;
}

void LinePoller::attach(DeviceSlot& slot) {
    slot.poller.line = this;
    const std::chrono::milliseconds period(slot.config.poll_ms);
    slot.poller.probe = Backoff(period, std::max(period, kLongestProbeDelay));
    devices_.push_back(&slot);
    capacity_.add(period);
}

void LinePoller::set_probing(DeviceSlot& slot, bool probing) {
    slot.poller.probing = probing;
}

void LinePoller::drop(DeviceSlot& slot) {
    slot.poller.timer.cancel();
}

void LinePoller::start() {
    const auto now = Clock::now();
    for (DeviceSlot* slot : devices_) arm_poll(*slot, now);
    open();
}

void LinePoller::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (DeviceSlot* slot : devices_) slot->poller.timer.cancel();
    reopen_timer_.cancel();
    stop_waiting();
    opener_->cancel();
    if (stream_) stream_->close();
}

void LinePoller::open() {
    opener_->open([this](std::unique_ptr<ByteStream> stream, const std::string& error) {
        opened(std::move(stream), error);
    });
}

void LinePoller::opened(std::unique_ptr<ByteStream> stream, const std::string& error) {
    if (stopped_) return;
    if (!stream) {
        report(LineState::Down, error);
        reopen_timer_.expires_after(backoff_.next());
        reopen_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) open();
        });
        return;
    }
    stream_ = std::move(stream);
    if (mbap_) mbap_->reset();
    up_ = true;
    write_in_flight_ = false;
    stalls_in_row_ = 0;
    quiet_since_ = Clock::now();
    quiet_needed_ = silence_;
    if (reported_ && reported_state_ == LineState::Down) ++health_.reopened;
    report(LineState::Up, {});
    stream_->start([this](unsigned char* data, std::size_t n) { on_bytes(data, n); },
                   [this](const std::string& why) { fault(why); });
    // A line that was down has nothing fresh: poll every device at once.
    for (DeviceSlot* slot : devices_) poll_due(*slot);
}

void LinePoller::fault(const std::string& why) {
    if (!up_ || stopped_) return;
    up_ = false;
    stop_waiting();
    // The stream may be the caller of this handler: let it unwind first.
    stream_->close();
    boost::asio::post(io_, [old = std::shared_ptr<ByteStream>(std::move(stream_))] {});
    if (active_ != nullptr) {
        abandon();
        end_round(Outcome::LineDown);
    }
    for (DeviceSlot* slot : queue_) slot->poller.queued = false;
    queue_.clear();
    report(LineState::Down, why);
    reopen_timer_.expires_after(backoff_.next());
    reopen_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) open();
    });
}

void LinePoller::report(LineState state, const std::string& why) {
    if (reported_ && reported_state_ == state) return;  // one line per change, not per attempt
    reported_ = true;
    reported_state_ = state;
    on_state_(*this, state, why);
}

void LinePoller::arm_poll(DeviceSlot& slot, Clock::time_point at) {
    slot.poller.timer.expires_at(at);
    slot.poller.timer.async_wait([this, &slot](const boost::system::error_code& ec) {
        if (ec || slot.disabled) return;
        // A poll that falls due while the device's round runs or waits its
        // turn waits for that round to end, instead of firing every interval.
        if (slot.poller.queued || active_ == &slot) {
            slot.poller.overdue = true;
            return;
        }
        poll_due(slot);
        // A device backing off is asked again when this round has ended (or,
        // where the line is down, once it is back up).
        if (slot.poller.backing_off) return;
        const auto period = std::chrono::milliseconds(slot.config.poll_ms);
        arm_poll(slot, std::max(slot.poller.timer.expiry() + period, Clock::now()));
    });
}

void LinePoller::poll_due(DeviceSlot& slot) {
    if (stopped_ || !up_ || slot.disabled) return;
    // A round still running or waiting its turn is not queued twice.
    if (!slot.poller.queued && active_ != &slot) {
        slot.poller.queued = true;
        queue_.push_back(&slot);
    }
    next_round();
}

void LinePoller::next_round() {
    if (stopped_ || !up_ || active_ != nullptr || queue_.empty()) return;
    DeviceSlot& slot = *queue_.front();
    queue_.pop_front();
    slot.poller.queued = false;
    if (slot.disabled) {
        boost::asio::post(io_, [this] { next_round(); });
        return;
    }
    active_ = &slot;
    round_sent_ = false;
    round_started_ = Clock::now();
    round_wire_ = std::chrono::microseconds(0);
    slot.controller.start();
    if (!guarded(slot, "RefreshStatus", [&] { slot.device->RefreshStatus(); })) {
        end_round(Outcome::PluginFault);
    } else if (request_pending_) {
        flush_request();
    } else {
        end_round(Outcome::Ignored);
    }
}

int LinePoller::send(DeviceSlot& slot, const unsigned char* data, unsigned int length) {
    if (&slot != active_ || request_pending_ || stopped_ || !up_) return -1;
    request_.assign(data, data + length);
    request_pending_ = true;
    return static_cast<int>(length);
}

void LinePoller::flush_request() {
    const auto now = Clock::now();
    const auto ready = quiet_since_ + quiet_needed_;
    // Input the system holds but has not handed over yet would be taken for
    // the reply: let it arrive (and be counted) first.
    if (now >= ready && stream_->pending_input() == 0) {
        transmit();
        return;
    }
    // Bytes may arrive meanwhile and move the quiet point: look again then.
    wait_until(std::max(ready, now + silence_), Wait::Quiet);
}

void LinePoller::wait_until(Clock::time_point at, Wait what) {
    waiting_for_ = what;
    const unsigned number = ++wait_number_;
    timer_.expires_at(at);  // a wait still armed ends unrun
    timer_.async_wait([this, number](const boost::system::error_code& ec) {
        // One that fired while a later one was being armed is not the line's any more.
        if (!ec && number == wait_number_) on_timer();
    });
}

void LinePoller::stop_waiting() {
    if (waiting_for_ == Wait::Nothing) return;
    waiting_for_ = Wait::Nothing;
    ++wait_number_;
    timer_.cancel();
}

void LinePoller::on_timer() {
    const Wait what = waiting_for_;
    waiting_for_ = Wait::Nothing;
    switch (what) {
        case Wait::Quiet:
            if (request_pending_) flush_request();
            break;
        case Wait::Reply: on_deadline(); break;
        case Wait::RestOfReply:
            // What came meanwhile, in one chunk; the deadline again while
            // the reply is still short.
            stream_->resume();
            if (awaiting_reply_ && waiting_for_ == Wait::Nothing)
                wait_until(reply_deadline_, Wait::Reply);
            break;
        case Wait::Nothing: break;
    }
}

void LinePoller::transmit() {
    const auto now = Clock::now();
    const auto on_air = char_time_ * static_cast<long>(request_.size());
    request_pending_ = false;
    round_sent_ = true;
    awaiting_reply_ = true;
    reply_seen_ = 0;
    reply_function_ = 0;
    request_function_ = request_.size() > 1 ? request_[1] : 0;
    round_wire_ += frame_wire_time(format_, request_.size());
    expected_reply_ = reply_length();
    earliest_reply_ = now + on_air;
    quiet_since_ = now + on_air;
    quiet_needed_ = silence_;
    // A write still pending from an earlier request means the far end has
    // not taken it yet: this request waits its deadline out as a stall.
    if (!write_in_flight_) {
        write_in_flight_ = true;
        stream_->write(mbap_ ? mbap_->request(request_) : request_, [this] {
            write_in_flight_ = false;
            stalls_in_row_ = 0;
        });
    }
    // One deadline covers the write and the reply.
    reply_deadline_ = now + on_air + timeout_;
    wait_until(reply_deadline_, Wait::Reply);
}

std::size_t LinePoller::reply_length() const {
    // Address, function, byte count, the registers, CRC.
    if (request_.size() < 6) return 5;
    return 5 + 2 * static_cast<std::size_t>((request_[4] << 8) | request_[5]);
}

void LinePoller::on_bytes(unsigned char* data, std::size_t length) {
    if (stopped_ || length == 0) return;
    if (mbap_) {
        on_mbap_bytes(data, length);
    } else {
        on_reply_bytes(data, length);
    }
}

void LinePoller::on_mbap_bytes(const unsigned char* data, std::size_t length) {
    quiet_since_ = std::max(quiet_since_, Clock::now());
    mbap_->feed(data, length);
    while (!stopped_ && up_) {
        std::optional<MbapLink::Frame> frame = mbap_->next();
        if (!frame) return;
        switch (frame->verdict) {
            case MbapVerdict::Matching: on_reply_bytes(frame->rtu.data(), frame->rtu.size()); break;
            case MbapVerdict::Unmatched: ++health_.unmatched_replies; break;
            case MbapVerdict::Malformed:
                // Not a reply at all: it breaks a round awaiting one, like a
                // bad CRC, and the line is left quiet before the next request.
                if (awaiting_reply_) {
                    abandon();
                    quiet_needed_ = timeout_;
                    end_round(Outcome::FrameError);
                } else {
                    stray(frame->bytes);
                }
                break;
            case MbapVerdict::Incomplete: return;
        }
    }
}

void LinePoller::on_reply_bytes(unsigned char* data, std::size_t length) {
    const auto now = Clock::now();
    const bool before_request_left = stream_->wire_timed() && now < earliest_reply_;
    quiet_since_ = std::max(quiet_since_, now);
    if (!awaiting_reply_ || (reply_seen_ == 0 && before_request_left)) {
        stray(length);
        return;
    }
    DeviceSlot& slot = *active_;
    if (reply_seen_ == 0) {
        slot.poller.heard = true;
        slot.poller.reply_address = data[0];
    }
    if (reply_seen_ < 2 && reply_seen_ + length >= 2)
        reply_function_ = data[1 - reply_seen_];
    reply_seen_ += length;

    int result = 0;
    if (!guarded(slot, "process_payload", [&] {
            result = slot.modbus->process(data, static_cast<unsigned int>(length));
        })) {
        awaiting_reply_ = false;
        stop_waiting();
        end_round(Outcome::PluginFault);
        return;
    }
    if (result == 0) {
        if (!mbap_) await_rest();
        return;
    }

    awaiting_reply_ = false;
    stop_waiting();
    round_wire_ += frame_wire_time(format_, reply_seen_);
    backoff_.reset();  // the line carries frames: a later fault starts the delays over
    if (result < 0) {
        // The rest of a refused frame may still be on its way.
        quiet_needed_ = timeout_;
        const bool exception = reply_function_ == (request_function_ | kExceptionBit);
        end_round(exception ? Outcome::ExceptionReply : Outcome::FrameError);
        return;
    }
    if (reply_seen_ > expected_reply_) {
        stray(reply_seen_ - expected_reply_);
        if (active_ == nullptr) return;  // the round broke on them
    }
    if (request_pending_) {
        flush_request();
    } else {
        end_round(slot.controller.published_in_round() ? Outcome::Completed : Outcome::Ignored);
    }
}

// A reply begun: its rest cannot be complete before that many characters
// more have crossed the wire, so the line is read again only then, in one
// chunk, not a chunk per character. A rest due only past the deadline
// leaves the deadline to decide.
void LinePoller::await_rest() {
    const std::size_t rest = expected_reply_ > reply_seen_ ? expected_reply_ - reply_seen_ : 0;
    const auto due = Clock::now() + char_time_ * static_cast<long>(rest);
    if (rest == 0 || due >= reply_deadline_) return;
    stream_->hold();
    wait_until(due, Wait::RestOfReply);
}

void LinePoller::stray(std::size_t count) {
    health_.stray_bytes += count;
    quiet_needed_ = timeout_;
    // A round that has asked something may hold a reply to someone else's
    // request: it sends nothing more and starts over at its next poll. A
    // round that has not sent yet only waits for the quiet.
    if (active_ == nullptr || !round_sent_ || active_->controller.published_in_round()) return;
    abandon();
    end_round(Outcome::LateReply);
}

void LinePoller::on_deadline() {
    if (active_ == nullptr || !awaiting_reply_) return;
    abandon();
    quiet_since_ = std::max(quiet_since_, Clock::now());
    quiet_needed_ = timeout_;
    if (write_in_flight_) {
        ++health_.write_stalls;
        if (++stalls_in_row_ >= kStallsBeforeReopen) {
            end_round(Outcome::WriteStall);
            fault("writes stalled for " + std::to_string(kStallsBeforeReopen) +
                  " deadlines in a row: the far end does not read");
            return;
        }
        end_round(Outcome::WriteStall);
        return;
    }
    end_round(Outcome::Timeout);
}

// The device's master drops its request (and says so through on_error).
void LinePoller::abandon() {
    awaiting_reply_ = false;
    request_pending_ = false;
    stop_waiting();
    if (mbap_) mbap_->forget();  // its reply, late, is then dropped
    DeviceSlot& slot = *active_;
    if (slot.modbus != nullptr && slot.modbus->awaiting_reply())
        guarded(slot, "on_error", [&] { slot.modbus->abandon_request(); });
}

void LinePoller::end_round(Outcome outcome) {
    DeviceSlot& slot = *active_;
    active_ = nullptr;
    request_pending_ = false;
    stop_waiting();
    if (!stopped_) schedule_after(slot, outcome);
    if (outcome == Outcome::Completed) measure(slot);
    on_round_(slot, outcome);
    // Let the finished round's handlers unwind before the next one starts.
    boost::asio::post(io_, [this] { next_round(); });
}

// Only completed rounds are measured: a failed one says nothing of what the
// device's round costs when it answers.
void LinePoller::measure(const DeviceSlot& slot) {
    const auto at = std::find(devices_.begin(), devices_.end(), &slot);
    if (at == devices_.end()) return;
    const auto held =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - round_started_);
    capacity_.round_completed(static_cast<std::size_t>(at - devices_.begin()), round_wire_, held);
    if (overload_told_ || !capacity_.oversubscribed()) return;
    overload_told_ = true;
    if (on_overload_) on_overload_(*this);
}

// When the device is asked next: at its interval, or, while it is probed
// and its rounds fail, after the next probe delay from now.
void LinePoller::schedule_after(DeviceSlot& slot, Outcome outcome) {
    if (slot.disabled) return;
    PollerPart& p = slot.poller;
    const bool was_backing_off = p.backing_off;
    if (outcome == Outcome::Completed) {
        p.completed_once = true;
        p.failed_in_row = 0;
        p.backing_off = false;
        p.probe.reset();
    } else {
        ++p.failed_in_row;
        p.backing_off = p.probing || (!p.completed_once && p.failed_in_row >= kUnansweredRounds);
    }
    if (p.backing_off) {
        p.overdue = false;
        arm_poll(slot, Clock::now() + p.probe.next());
    } else if (p.overdue || was_backing_off) {
        // Its interval counts from the poll that started this round (a probe
        // still waiting, where the line's reopening started it, is dropped).
        p.overdue = false;
        const auto now = Clock::now();
        const auto period = std::chrono::milliseconds(slot.config.poll_ms);
        arm_poll(slot, std::max(std::min(p.timer.expiry(), now) + period, now));
    }
}

}  // namespace monitor
