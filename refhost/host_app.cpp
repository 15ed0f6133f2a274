/*
 * Builds the host from its configuration and runs all its lines on one io_context. The constructor
 * makes the slots from the plug-ins, groups them onto lines, initialises the devices and replays
 * their cached records; run() then starts polling. Each poller hands its finished rounds to
 * round_ended, which counts and prints them. A signal, a failing line or a reached round count
 * leads to stop(), which takes the work away from the loop so that run() returns.
 */
#include "refhost/host_app.h"

#include <csignal>
#include <iostream>

namespace refhost {

HostApp::HostApp(const HostConfig& config, const RunOptions& options)
    : options_(options),
      signals_(io_, SIGINT, SIGTERM),
      printer_(options.json),
      controller_(std::make_shared<HostController>()) {
    for (const DeviceConfig& dc : config.devices) {
        std::unique_ptr<SMDSPDevice> device = plugins_.load(dc.plugin).create();
        auto* master = dynamic_cast<SPModbus*>(device.get());
        if (master == nullptr) throw PluginError(dc.plugin + ": its device is not a Modbus device");
        // The pollers keep pointers to the slots; a list does not move its elements as it grows.
        slots_.emplace_back(io_, dc, std::move(device), *master);
        controller_->attach(*slots_.back().device, slots_.back());
    }
    open_lines(config);
    for (DeviceSlot& slot : slots_) {
        if (slot.device->Init(controller_, slot.config.data_id, slot.config.settings) < 0) {
            throw ConfigError(options.config_path + ": device \"" + slot.config.name +
                              "\": its settings were refused");
        }
    }
    db_ = std::make_unique<HistoryDb>(config.database);
    controller_->use_database(*db_);
    for (DeviceSlot& slot : slots_) restore(slot);
}

HostApp::~HostApp() = default;

void HostApp::open_lines(const HostConfig& config) {
    for (const LineConfig& lc : config.lines) {
        std::optional<SerialFormat> format;
        for (const DeviceSlot& slot : slots_) {
            if (slot.config.line != lc.name) continue;
            const SerialFormat wanted{static_cast<unsigned>(slot.device->baudRate),
                                      slot.device->serialSetting};
            // The first device found on a line sets the format and later ones must match: 9600
            // with setting 1 beside 9600 with setting 2 is refused.
            if (format && (format->baud != wanted.baud || format->setting != wanted.setting)) {
                throw ConfigError(options_.config_path + ": line \"" + lc.name +
                                  "\": its devices need different serial settings");
            }
            format = wanted;
        }
        if (!format) continue;  // no device on it: the port stays closed
        lines_.emplace_back(
            io_, lc, open_stream(io_, lc.port, *format), *format,
            [this](DeviceSlot& slot, Outcome outcome) { round_ended(slot, outcome); },
            [this](const std::string& why) {
                // stop() marks each poller stopped, and a stopped poller reports no failure, so
                // the first reason is kept.
                line_failure_ = why;
                stop();
            });
        for (DeviceSlot& slot : slots_) {
            if (slot.config.line == lc.name) lines_.back().attach(slot);
        }
    }
}

void HostApp::restore(DeviceSlot& slot) {
    const std::optional<Record> cached = db_->cached(slot.config.data_id);
    if (!cached) return;
    slot.published_in_round = false;
    const std::string bytes(cached->begin(), cached->end());
    if (slot.device->LoadFromCache(bytes) != 1) {
        std::cerr << "smd-host: device \"" << slot.config.name << "\": cached record of "
                  << bytes.size() << " bytes refused, starting without it" << std::endl;
        return;
    }
    // Restored does not raise the completed count, so cached records do not use up the requested
    // rounds.
    round_ended(slot, Outcome::Restored);
}

void HostApp::round_ended(DeviceSlot& slot, Outcome outcome) {
    RoundStats& s = slot.stats;
    switch (outcome) {
        case Outcome::Completed: ++s.completed; break;
        case Outcome::Restored: ++s.restored; break;
        case Outcome::Timeout: ++s.timeouts; break;
        case Outcome::FrameError: ++s.frame_errors; break;
        case Outcome::ExceptionReply: ++s.exceptions; break;
        case Outcome::Ignored: ++s.ignored; break;
    }
    if (outcome != Outcome::Completed && outcome != Outcome::Restored) ++s.broken;
    printer_.round(slot, outcome, slot.signals.commit());

    if (options_.rounds == 0) return;
    // The slowest device decides: with rounds at 3 and counts of 5 and 2, polling goes on until
    // the second reaches 3.
    for (const DeviceSlot& each : slots_) {
        if (each.stats.completed < options_.rounds) return;
    }
    stop();
}

void HostApp::run() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        // stop() cancels this wait, which then ends with an error and must not stop again.
        if (!ec) stop();
    });
    for (LinePoller& line : lines_) line.start();
    io_.run();
    // Thrown after the loop has ended, so the exception does not pass through a running handler.
    if (line_failure_) throw PortError(*line_failure_);
}

// When called from round_ended, the poller still posts next_round afterwards; that returns at once
// because stopped_ is set.
void HostApp::stop() {
    signals_.cancel();
    for (LinePoller& line : lines_) line.stop();
}

}  // namespace refhost
