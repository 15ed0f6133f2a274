#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "monitor/base/host_clock.h"
#include "monitor/device/device_slot.h"
#include "monitor/device/host_controller.h"
#include "monitor/line/line_poller.h"
#include "tests/monitor/line/fake_line.h"
#include "tests/monitor/line/two_step_device.h"

namespace monitor_test {

using namespace std::chrono_literals;

struct RoundSeen {
    std::string device;
    monitor::Outcome outcome;
    TwoStep_Data_t record;    // as it stood when the round ended
    monitor::RoundRows rows;  // what the controller kept of the round, taken as the host takes it
    monitor::HostClock::time_point at;  // when it ended
};

// One line (9600 8N1 unless told) under manual time, with two-step devices on it and a
// test playing the far end through FakeOpener/FakeStream. The devices call
// the host's own controller, whose line writer is the host's: a request goes
// out on the line its device is attached to.
class LineRig {
public:
    explicit LineRig(monitor::LineConfig line = default_line(),
                     monitor::SerialFormat format = monitor::SerialFormat{});
    ~LineRig();

    static monitor::LineConfig default_line();

    TwoStepDevice& add_device(const std::string& name, unsigned char address, unsigned poll_ms);
    monitor::LinePoller& poller() { return *poller_; }
    monitor::DeviceSlot& slot(const std::string& name);
    FakeOpener& opener() { return *opener_; }
    FakeStream& stream() { return *opener_->current; }

    // Runs every handler that is due, without waiting.
    void run();
    void advance(std::chrono::milliseconds step);

    std::vector<RoundSeen> rounds;
    std::vector<std::pair<monitor::LineState, std::string>> states;

private:
    boost::asio::io_context io_;
    std::shared_ptr<monitor::HostController> controller_ =
        std::make_shared<monitor::HostController>(monitor::send_on_line);
    FakeOpener* opener_ = nullptr;
    std::list<monitor::DeviceSlot> slots_;
    std::unique_ptr<monitor::LinePoller> poller_;
};

// A far end that answers each request after a delay, one reply at a time as
// a real controller does, with every register holding the number of its poll
// (the count of first-step requests so far): a completed record that mixes
// two polls then shows different numbers.
class FarEnd {
public:
    // Delay for the n-th request (0-based); others get `normal`.
    std::map<std::size_t, std::chrono::milliseconds> delays;
    std::chrono::milliseconds normal = 10ms;
    // Addresses nobody answers, as on a bus where that controller is off.
    std::set<unsigned char> silent;

    // Advances the rig 1 ms at a time for `span`, answering as it goes.
    void play(LineRig& rig, std::chrono::milliseconds span);

private:
    struct Pending {
        monitor::HostClock::time_point due;
        Bytes frame;
    };
    unsigned generation_ = 0;  // the opener's count of opens when last looked
    std::size_t seen_ = 0;
    std::uint16_t poll_ = 0;
    std::vector<Pending> pending_;
    monitor::HostClock::time_point free_at_{};
};

}  // namespace monitor_test
