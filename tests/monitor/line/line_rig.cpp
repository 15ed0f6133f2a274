/*
 * Runs a line poller on a fake stream under a clock moved by hand, and plays the devices that
 * answer it. Advancing the rig moves the clock and then runs the handlers that came due; the
 * poller's callbacks append finished rounds and line states for a test to check. The far end
 * drives that loop 1 ms at a time: it reads the requests written to the stream, queues a reply
 * with a due time for those it answers, and feeds the replies back.
 */
#include "tests/monitor/line/line_rig.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/manual_loop.h"

namespace monitor_test {

LineRig::LineRig(monitor::LineConfig line, monitor::SerialFormat format) {
    monitor::HostClock::use_manual_time();
    auto opener = std::make_unique<FakeOpener>(io_);
    // The poller takes ownership of the opener below, so this raw pointer is good only while the
    // poller lives.
    opener_ = opener.get();
    poller_ = std::make_unique<monitor::LinePoller>(
        io_, line, format, std::move(opener),
        [this](monitor::DeviceSlot& slot, monitor::Outcome outcome) {
            const auto* device = dynamic_cast<const TwoStepDevice*>(slot.device.get());
            rounds.push_back({slot.config.name, outcome, device->record(), slot.controller.take(),
                              monitor::HostClock::now()});
        },
        [this](monitor::LinePoller&, monitor::LineState state, const std::string& why) {
            states.emplace_back(state, why);
        });
}

LineRig::~LineRig() {
    // The poller goes first, while the clock is still manual and the slots, the io_context and the
    // vectors its callbacks append to still exist.
    poller_.reset();
    monitor::HostClock::use_real_time();
}

monitor::LineConfig LineRig::default_line() {
    monitor::LineConfig line;
    line.name = "bus";
    line.port = "fake";
    line.timeout_ms = 100;
    line.reconnect_min_ms = 1000;
    line.reconnect_max_ms = 4000;
    return line;
}

TwoStepDevice& LineRig::add_device(const std::string& name, unsigned char address,
                                   unsigned poll_ms) {
    monitor::DeviceConfig config;
    config.name = name;
    config.line = "bus";
    config.poll_ms = poll_ms;
    // The slots are in a std::list, so references to earlier slots stay valid as more devices are
    // added.
    slots_.emplace_back(io_, config, "two-step");
    monitor::DeviceSlot& slot = slots_.back();
    auto device = std::make_unique<TwoStepDevice>();
    TwoStepDevice& d = *device;
    Json::Value settings(Json::objectValue);
    settings["address"] = address;
    d.Init(controller_, 1, settings);
    // The raw pointer is taken before the move on the next line, which leaves `device` null; `d`
    // still refers to the same heap object.
    slot.modbus = device.get();
    slot.device = std::move(device);
    controller_->attach(d, slot);
    poller_->attach(slot);
    return d;
}

monitor::DeviceSlot& LineRig::slot(const std::string& name) {
    const auto it = std::find_if(slots_.begin(), slots_.end(), [&](const monitor::DeviceSlot& s) {
        return s.config.name == name;
    });
    if (it == slots_.end()) throw std::out_of_range("no device " + name);
    return *it;
}

void LineRig::run() {
    run_due(io_);
}

void LineRig::advance(std::chrono::milliseconds step) {
    monitor::HostClock::advance(step);
    run();
}

void FarEnd::play(LineRig& rig, std::chrono::milliseconds span) {
    for (auto t = 0ms; t < span; t += 1ms) {
        rig.advance(1ms);
        FakeStream* stream = rig.opener().current;
        if (stream == nullptr) continue;
        // Request indexes restart with each opening, so `delays` counts from 0 again, while the
        // poll number carries on.
        if (rig.opener().opens != generation_) {  // reopened: the old line's traffic is gone
            generation_ = rig.opener().opens;
            seen_ = 0;
            pending_.clear();
        }
        const auto now = monitor::HostClock::now();
        for (; seen_ < stream->written.size(); ++seen_) {
            const Bytes& request = stream->written[seen_];
            // The register count is big-endian in bytes 4 and 5: 0x00 0x02 gives 2.
            const unsigned count = static_cast<unsigned>((request[4] << 8) | request[5]);
            if (request[3] == 0) ++poll_;  // the first step reads from register 0
            // A silent address still uses up a request index, and its first-step requests have
            // already raised the poll number.
            if (silent.count(request[0]) != 0) continue;
            const auto it = delays.find(seen_);
            const auto delay = it != delays.end() ? it->second : normal;
            // Due times strictly increase, so replies keep the order of their requests. A request
            // seen at 5 ms with a 10 ms delay is due at 15; one seen at 6 with a 2 ms delay would
            // be due at 8 but is put at 16.
            free_at_ = std::max(now + delay, free_at_ + 1ms);
            pending_.push_back({free_at_, reply_frame(request[0],
                                                      std::vector<std::uint16_t>(count, poll_))});
        }
        auto due = std::find_if(pending_.begin(), pending_.end(),
                                [&](const Pending& p) { return p.due <= now; });
        if (due != pending_.end()) {
            // Copied out first, because erasing the entry invalidates `due`.
            const Bytes frame = due->frame;
            pending_.erase(due);
            if (rig.opener().current != nullptr) rig.stream().receive(frame);
        }
    }
}

}  // namespace monitor_test
