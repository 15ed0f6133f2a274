#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/sp_modbus.h"
#include "monitor/base/backoff.h"
#include "monitor/base/host_clock.h"
#include "monitor/config/host_config.h"
#include "monitor/device/driver_output.h"
#include "monitor/device/shown_values.h"
#include "monitor/device/signal_engine.h"
#include "monitor/store/rows.h"

namespace monitor {

class LinePoller;

struct RoundStats {
    unsigned completed = 0;  // polled rounds that ran to the end
    unsigned restored = 0;   // rounds completed from the cache at start
    unsigned broken = 0;     // every round that did not complete
    unsigned timeouts = 0;
    unsigned frame_errors = 0;  // CRC, length, address or function mismatch
    unsigned exceptions = 0;    // Modbus exception replies
    unsigned ignored = 0;       // valid replies the driver did not take
    unsigned late_replies = 0;  // rounds broken by bytes outside their reply window
    unsigned write_stalls = 0;  // requests the line did not take within the deadline
    unsigned line_down = 0;     // rounds cut short by the line going down
};

// What the controller collects of the running round, for the host to take
// when the round ends. HostController writes it; whoever starts a round (the
// line, a restore from the cache) starts it afresh.
class RoundCollector {
public:
    void start() { published_in_round_ = false; }
    void publish(int type_id, const unsigned char* data, unsigned int length) {
        published_.assign(data, data + length);
        published_in_round_ = true;
        rows_.cache = CachedRecord{type_id, published_};
    }
    void save(const unsigned char* data, unsigned int length) {
        rows_.history.emplace_back(data, data + length);
    }
    // The round's history rows and cache entry, leaving none behind.
    RoundRows take() {
        RoundRows rows = std::move(rows_);
        rows_ = RoundRows{};
        return rows;
    }
    bool published_in_round() const { return published_in_round_; }
    // The last record the device published, in this round or before.
    const Record& published() const { return published_; }

private:
    Record published_;
    RoundRows rows_;
    bool published_in_round_ = false;
};

// The line's part of a device: its turn on the line. Written by LinePoller.
struct PollerPart {
    LinePoller* line = nullptr;
    HostTimer timer;
    bool queued = false;
    bool overdue = false;  // its poll fell due while its round ran
    // What the line saw of this device, for warnings that point at a cause.
    bool heard = false;               // a byte ever arrived in its reply window
    unsigned char reply_address = 0;  // the first byte of its last reply
    // Probing: while its rounds fail, a device in communication loss (the
    // app says so: LinePoller::set_probing) or one that has never completed
    // a round is asked at a delay that doubles from its poll interval, so
    // that it does not take its neighbours' turns.
    bool probing = false;      // as the app last said
    bool backing_off = false;  // its next poll waits for `probe`, not its interval
    bool completed_once = false;
    unsigned failed_in_row = 0;  // rounds that did not complete since the last that did
    Backoff probe{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};  // set at attach
};

// How the device's rounds went. Written by HostApp when a round ends.
struct AppPart {
    RoundStats stats;
    const char* last_outcome = nullptr;  // how its last round ended; null before one
    HostClock::time_point last_round_end{};
    bool ever_completed = false;
    HostClock::time_point last_completed{};
    // The values shown are a record restored from the cache at start, no
    // round completed since, measured at `restored_measured` (this clock).
    bool restored = false;
    HostClock::time_point restored_measured{};
    ShownValues shown;  // decoded once per round (decode_shown)

    // When the values shown were measured, what their age counts from: the
    // last completed round, or a restored record's own round; none before.
    std::optional<HostClock::time_point> measured() const {
        if (ever_completed) return last_completed;
        if (restored) return restored_measured;
        return std::nullopt;
    }
};

// Communication loss: raised when no round completed for the configured
// time and a poll failed or went unanswered meanwhile, while the line is
// down or the plug-in disabled; each raise waits one poll interval for a
// completed round, each clear for steady rounds. Written by CommLossWatch.
struct WatchPart {
    HostTimer timer;    // the window: no round completed for comm_loss_ms
    HostTimer settle;   // a raise waiting one poll interval for a completed round
    bool lost = false;  // the signal as it went out
    bool raise_pending = false;
    std::string reason{};                // of the raise, waiting or out
    unsigned completed_since_raise = 0;  // in a row
    HostClock::time_point raised_at{};
    bool failed_since_completed = false;  // a poll that did not complete since the last that did
    bool window_out = false;  // the window ran out while the device only waited its turn
};

// Which hints were given, so each is given once. Written by IntegratorHints.
struct HintsPart {
    unsigned silent_timeouts = 0;
    bool warned_silent = false;
    bool warned_address = false;
};

// Everything the host keeps for one configured controller. The parts are
// named after the one class that writes them; everyone else only reads.
struct DeviceSlot {
    DeviceSlot(boost::asio::io_context& io, DeviceConfig cfg, std::string plugin_file)
        : config(std::move(cfg)),
          plugin(std::move(plugin_file)),
          signals(config.thresholds),
          poller{nullptr, HostTimer(io)},
          watch{HostTimer(io), HostTimer(io)} {}

    // Marks the device unusable after its plug-in code threw; it is never
    // called again (its destructor excepted).
    void disable(const std::string& call, const std::string& what) {
        if (disabled) return;
        disabled = true;
        if (on_disabled) on_disabled(*this, call, what);
    }

    // Set once when the host makes the device.
    DeviceConfig config;
    std::string plugin;                   // the plug-in file, for messages
    std::unique_ptr<SMDSPDevice> device;  // null when the plug-in could not make one
    SPModbus* modbus = nullptr;           // the same object, seen as the Modbus master
    // Learned from its plug-in at start (HostApp): where its record keeps the
    // alarm list, and which analogue signal checks a value key's value.
    AlarmListLayout alarm_list;
    std::map<std::string, std::string> signal_of;
    bool disabled = false;                // written by disable() alone
    std::function<void(DeviceSlot&, const std::string&, const std::string&)> on_disabled;

    SignalEngine signals;
    RoundCollector controller;
    PollerPart poller;
    AppPart app;
    WatchPart watch;
    HintsPart hints;
};

// Runs one call into plug-in code; what it throws disables the device, and
// what it prints is the device's.
template <class Call>
bool guarded(DeviceSlot& slot, const char* call, Call&& run) {
    if (slot.disabled) return false;
    const DriverOutput::Speaker speaking(slot.config.name);
    try {
        run();
        return true;
    } catch (const std::exception& e) {
        slot.disable(call, e.what());
    } catch (...) {
        slot.disable(call, "an exception of unknown type");
    }
    return false;
}

}  // namespace monitor
