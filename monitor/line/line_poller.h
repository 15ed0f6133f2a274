#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/base/backoff.h"
#include "monitor/line/byte_stream.h"
#include "monitor/device/device_slot.h"
#include "monitor/device/round_outcome.h"
#include "monitor/base/host_clock.h"
#include "monitor/line/line_capacity.h"
#include "monitor/line/line_opener.h"
#include "monitor/line/mbap_link.h"

namespace monitor {

enum class LineState { Up, Down };
const char* line_state_name(LineState state);

// What the line itself saw, beside each device's rounds.
struct LineHealth {
    std::uint64_t stray_bytes = 0;   // received while no reply was awaited, or past a frame
    std::uint64_t write_stalls = 0;  // requests not taken within the deadline
    unsigned reopened = 0;           // times the line came back after going down
    // Modbus TCP: whole replies for another transaction (a late one), unit
    // or function, dropped without reaching a device.
    std::uint64_t unmatched_replies = 0;
};

// One line: its devices take turns, one round at a time, one request at a
// time. The line goes down alone when it fails (open error, end of file, I/O
// error, writes that stall) and is reopened with a doubling delay; its
// devices' rounds then start over at the first step.
//
// On a Modbus TCP line the devices still speak RTU: their requests go out
// in MBAP frames and the reply to the one awaited comes back as the RTU frame
// a serial line would carry; any other reply is counted and dropped.
//
// RTU has no transaction ids, so a reply is trusted only inside its window:
// bytes while no reply is awaited, past a complete frame, or (on a real
// wire) before the request could have left break the round, and the line
// must then stay silent for a full reply timeout before the next request.
//
// A device that does not answer must not take its neighbours' turns: while
// its rounds fail, a device the app has put on probing (it is in
// communication loss) or one that has never completed a round after
// kUnansweredRounds tries is asked again after a delay that doubles from its
// poll interval up to kLongestProbeDelay, not every interval. Its first
// completed round puts it back on its interval.
class LinePoller {
public:
    using RoundEnd = std::function<void(DeviceSlot&, Outcome)>;
    using StateChange = std::function<void(LinePoller&, LineState, const std::string& why)>;
    using Overload = std::function<void(const LinePoller&)>;

    LinePoller(boost::asio::io_context& io, const LineConfig& config, const SerialFormat& format,
               std::unique_ptr<LineOpener> opener, RoundEnd on_round, StateChange on_state);
    ~LinePoller();
    LinePoller(const LinePoller&) = delete;
    LinePoller& operator=(const LinePoller&) = delete;

    // Failed rounds in a row after which a device that has never completed
    // one is probed; the longest delay between probes.
    static constexpr unsigned kUnansweredRounds = 3;
    static constexpr std::chrono::milliseconds kLongestProbeDelay{60000};

    void attach(DeviceSlot& slot);
    // Opens the line; once it is up every device is polled now, then at its interval.
    void start();
    void stop();
    // A device's request; only the device whose round runs may send.
    int send(DeviceSlot& slot, const unsigned char* data, unsigned int length);
    // The app's word on a device: in communication loss (probe it while its
    // rounds fail) or not. Takes effect when its round next ends.
    void set_probing(DeviceSlot& slot, bool probing);
    // A disabled device is not polled again.
    void drop(DeviceSlot& slot);
    // Told once, the first time the line is found to carry more rounds than
    // its devices' intervals leave time for.
    void on_overload(Overload told) { on_overload_ = std::move(told); }

    const LineConfig& config() const { return config_; }
    const SerialFormat& format() const { return format_; }
    LineState state() const { return up_ ? LineState::Up : LineState::Down; }
    const LineHealth& health() const { return health_; }
    const LineCapacity& capacity() const { return capacity_; }
    const std::vector<DeviceSlot*>& devices() const { return devices_; }

private:
    using Clock = HostClock;

    void open();
    void opened(std::unique_ptr<ByteStream> stream, const std::string& error);
    void fault(const std::string& why);
    void report(LineState state, const std::string& why);

    void poll_due(DeviceSlot& slot);
    void arm_poll(DeviceSlot& slot, Clock::time_point at);
    void next_round();
    void flush_request();
    void transmit();
    void on_bytes(unsigned char* data, std::size_t length);
    void on_mbap_bytes(const unsigned char* data, std::size_t length);
    void on_reply_bytes(unsigned char* data, std::size_t length);
    void await_rest();
    void stray(std::size_t count);
    // The line's one timer, re-armed for what the line waits for next.
    enum class Wait { Nothing, Quiet, Reply, RestOfReply };
    void wait_until(Clock::time_point at, Wait what);
    void stop_waiting();
    void on_timer();
    void on_deadline();
    void abandon();
    void end_round(Outcome outcome);
    void schedule_after(DeviceSlot& slot, Outcome outcome);
    void measure(const DeviceSlot& slot);
    std::size_t reply_length() const;

    boost::asio::io_context& io_;
    LineConfig config_;
    SerialFormat format_;
    std::chrono::microseconds char_time_;
    std::chrono::microseconds silence_;  // between frames
    std::chrono::milliseconds timeout_;
    std::unique_ptr<LineOpener> opener_;
    std::unique_ptr<ByteStream> stream_;
    std::optional<MbapLink> mbap_;  // set on a Modbus TCP line
    RoundEnd on_round_;
    StateChange on_state_;
    Backoff backoff_;
    HostTimer reopen_timer_;
    bool up_ = false;
    bool reported_ = false;
    LineState reported_state_ = LineState::Down;
    LineHealth health_;
    LineCapacity capacity_;
    Overload on_overload_;
    bool overload_told_ = false;
    Clock::time_point round_started_;
    std::chrono::microseconds round_wire_{0};  // the active round's frames so far

    std::vector<DeviceSlot*> devices_;
    std::deque<DeviceSlot*> queue_;
    DeviceSlot* active_ = nullptr;
    bool round_sent_ = false;  // the active round has put a request on the line
    std::vector<unsigned char> request_;
    bool request_pending_ = false;
    bool awaiting_reply_ = false;
    bool write_in_flight_ = false;
    unsigned stalls_in_row_ = 0;
    std::size_t reply_seen_ = 0;
    unsigned char request_function_ = 0;
    unsigned char reply_function_ = 0;
    std::size_t expected_reply_ = 0;  // bytes of a full reply to the request on the line
    Clock::time_point earliest_reply_;
    Clock::time_point reply_deadline_;  // covers the write and the reply
    Clock::time_point quiet_since_;  // end of the last byte on the line, either way
    std::chrono::microseconds quiet_needed_;
    // One timer for the request on the line: the silence before it, then
    // its reply's deadline, or the moment the rest of a reply is due.
    HostTimer timer_;
    Wait waiting_for_ = Wait::Nothing;
    unsigned wait_number_ = 0;  // of the wait armed last: an earlier one that fired is stale
    bool stopped_ = false;
};

// The controller's line writer: a device's request goes out on the line it
// is attached to; -1 when it is attached to none.
int send_on_line(DeviceSlot& slot, const unsigned char* data, unsigned int length);

}  // namespace monitor
