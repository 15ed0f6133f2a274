#include "monitor/app/host_app.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <set>

#include "monitor/device/comm_loss.h"
#include "monitor/report/device_json.h"
#include "monitor/upstream/upstream_message.h"

namespace monitor {
namespace {

// The speeds a serial port can be set to (the system's fixed rates).
bool settable_baud(int baud) {
    static const std::set<int> rates = {
        50,     75,     110,    134,    150,    200,     300,     600,     1200,
        1800,   2400,   4800,   9600,   19200,  38400,   57600,   115200,  230400,
        460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000,
        3000000, 3500000, 4000000};
    return rates.count(baud) != 0;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    const auto tenths = ms.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") +
           " s";
}

}  // namespace

std::chrono::seconds default_time_limit(const HostConfig& config, unsigned rounds) {
    unsigned slowest = 0;
    for (const DeviceConfig& d : config.devices) slowest = std::max(slowest, d.poll_ms);
    return std::chrono::seconds(60 + (3ULL * rounds * slowest) / 1000);
}

HostApp::HostApp(const HostConfig& config, const RunOptions& options)
    : options_(options),
      time_limit_(options.seconds != 0 ? std::chrono::seconds(options.seconds)
                  : options.rounds != 0 ? default_time_limit(config, options.rounds)
                                        : std::chrono::seconds(0)),
      signals_(io_, SIGINT, SIGTERM),
      limit_timer_(io_),
      printer_(options.json),
      controller_(std::make_shared<HostController>(send_on_line)) {
    for (const DeviceConfig& dc : config.devices) {
        slots_.emplace_back(io_, dc, dc.plugin);
        DeviceSlot& slot = slots_.back();
        slot.on_disabled = [this](DeviceSlot& s, const std::string& call, const std::string& what) {
            device_disabled(s, call, what);
        };
        make_device(slot);
    }
    // Settings first: a device that refuses them is reported before any line opens.
    for (DeviceSlot& slot : slots_) init_device(slot);
    make_lines(config);
    if (config.mqtt && !mqtt_supported())
        throw ConfigError(
            options_.config_path +
            ": \"mqtt\" is configured, but this smd-host was built without libmosquitto");
    if (options.check_only) return;
    StoreOptions store;
    store.commit_interval = std::chrono::milliseconds(config.storage.commit_interval_ms);
    store.retention_days = config.storage.retention_days;
    store.queue_limit = config.storage.queue_rounds;
    if (config.mqtt) store.outbox_limit = config.mqtt->outbox_limit;
    store_ = std::make_unique<RoundStore>(io_, config.database, store,
                                          [](const std::string& line) {
                                              std::cerr << "smd-host: " << line << std::endl;
                                          });
    if (config.mqtt) {
        link_ = make_mqtt_link(
            io_, *config.mqtt, *store_,
            [this](const std::string& broker, const char* state, const std::string& why) {
                printer_.link_state(broker, state, why);
                if (!status_) return;
                status_->link_changed(broker, state, why);
                if (server_->watched()) server_->push("host", compact(status_->host()));
            });
        store_->on_outbox([this] { link_->outbox_grew(); });
    }
    if (config.http) start_status_page(config);
    for (DeviceSlot& slot : slots_) restore(slot);
}

HostApp::~HostApp() {
    server_.reset();
    lines_.clear();
    link_.reset();
    for (DeviceSlot& slot : slots_) {
        try {
            slot.device.reset();
        } catch (const std::exception& e) {
            std::cerr << "smd-host: plug-in " << slot.plugin << ": device \"" << slot.config.name
                      << "\": destructor threw: " << e.what() << std::endl;
        }
    }
}

void HostApp::start_status_page(const HostConfig& config) {
    const HttpConfig& http = *config.http;
    status_ = std::make_unique<StatusApi>(slots_, *store_, plugins_, config.database);
    if (link_) status_->link_changed(config.mqtt->host + ":" + std::to_string(config.mqtt->port),
                                     "down", "not connected yet");
    server_ = std::make_unique<StatusServer>(
        io_, http,
        [this](const std::string& name, const std::map<std::string, std::string>& query) {
            return status_->answer(name, query);
        });
    try {
        server_->start();
    } catch (const std::exception& e) {
        throw ConfigError(options_.config_path + ": http: " + e.what());
    }
    const boost::asio::ip::address address = boost::asio::ip::make_address(http.listen);
    const std::string host = address.is_v6() ? "[" + http.listen + "]" : http.listen;
    std::cerr << "smd-host: status page on http://" << host << ":" << server_->port() << "/"
              << std::endl;
    if (!address.is_loopback() && http.token.empty())
        std::cerr << "smd-host: the status page on " << http.listen
                  << " is open to everyone on that network: give \"http.token_file\" to ask for "
                     "a token"
                  << std::endl;
}

void HostApp::show(const DeviceSlot& slot) {
    if (!server_ || !server_->watched()) return;
    server_->push("device", compact(status_->device(slot)));
    server_->push("host", compact(status_->host()));
}

std::size_t HostApp::disabled_count() const {
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(),
                                                  [](const DeviceSlot& s) { return s.disabled; }));
}

void HostApp::make_device(DeviceSlot& slot) {
    const PluginLibrary& library = plugins_.load(slot.config.plugin);
    if (!library.failure().empty()) {
        slot.disable("get_providers", library.failure());
        return;
    }
    guarded(slot, "create", [&] { slot.device = library.create(); });
    if (slot.disabled) return;
    slot.modbus = dynamic_cast<SPModbus*>(slot.device.get());
    if (slot.modbus == nullptr) {
        slot.disable("create", "its device is not a Modbus device");
        return;
    }
    controller_->attach(*slot.device, slot);
}

void HostApp::init_device(DeviceSlot& slot) {
    int result = 0;
    if (!guarded(slot, "Init", [&] {
            result = slot.device->Init(controller_, slot.config.data_id, slot.config.settings);
        })) {
        return;
    }
    const std::string who = options_.config_path + ": device \"" + slot.config.name + "\": ";
    if (result < 0) throw ConfigError(who + "its settings were refused");
    if (!settable_baud(slot.device->baudRate))
        throw ConfigError(who + "line speed " + std::to_string(slot.device->baudRate) +
                          " cannot be set");
    if (slot.device->serialSetting < 1 || slot.device->serialSetting > 3)
        throw ConfigError(who + "serial setting " + std::to_string(slot.device->serialSetting) +
                          " is not 1 (8N1), 2 (8E1) or 3 (8O1)");
}

SerialFormat HostApp::line_format(const LineConfig& line) const {
    std::optional<SerialFormat> format;
    for (const DeviceSlot& slot : slots_) {
        if (slot.config.line != line.name || slot.disabled) continue;
        const SerialFormat wanted{static_cast<unsigned>(slot.device->baudRate),
                                  slot.device->serialSetting};
        if (format && (format->baud != wanted.baud || format->setting != wanted.setting)) {
            throw ConfigError(options_.config_path + ": line \"" + line.name +
                              "\": its devices need different serial settings");
        }
        format = wanted;
    }
    return format.value_or(SerialFormat{});
}

void HostApp::make_lines(const HostConfig& config) {
    for (const LineConfig& lc : config.lines) {
        const bool used = std::any_of(slots_.begin(), slots_.end(), [&](const DeviceSlot& s) {
            return s.config.line == lc.name;
        });
        if (!used) continue;  // no device on it: the port stays closed
        const SerialFormat format = line_format(lc);
        lines_.emplace_back(
            io_, lc, format,
            make_line_opener(io_, {lc.port, format, std::chrono::milliseconds(lc.connect_timeout_ms)}),
            [this](DeviceSlot& slot, Outcome outcome) { round_ended(slot, outcome); },
            [this](LinePoller& line, LineState state, const std::string& why) {
                line_changed(line, state, why);
            });
        for (DeviceSlot& slot : slots_) {
            if (slot.config.line == lc.name) lines_.back().attach(slot);
        }
    }
}

void HostApp::restore(DeviceSlot& slot) {
    if (slot.disabled) return;
    const std::optional<Record> cached = store_->cached(slot.config.data_id);
    if (!cached) return;
    slot.published_in_round = false;
    const std::string bytes(cached->begin(), cached->end());
    int taken = 0;
    if (!guarded(slot, "LoadFromCache", [&] { taken = slot.device->LoadFromCache(bytes); })) return;
    if (taken != 1) {
        std::cerr << "smd-host: device \"" << slot.config.name << "\": cached record of "
                  << bytes.size() << " bytes refused, starting without it" << std::endl;
        return;
    }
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
        case Outcome::LateReply: ++s.late_replies; break;
        case Outcome::WriteStall: ++s.write_stalls; break;
        case Outcome::LineDown: ++s.line_down; break;
        case Outcome::PluginFault: break;
    }
    if (outcome != Outcome::Completed && outcome != Outcome::Restored) ++s.broken;
    slot.last_outcome = outcome_name(outcome);
    slot.last_round_end = HostClock::now();
    std::vector<SignalChange> changes;
    if (!slot.disabled) changes = slot.signals.commit();
    store_round(slot, outcome, changes);
    point_at_causes(slot, outcome);
    if (outcome == Outcome::Completed) {
        slot.ever_completed = true;
        slot.last_completed = HostClock::now();
        set_comm_lost(slot, false, {});
        arm_comm_watch(slot);
    }
    printer_.round(slot, outcome, changes);
    show(slot);

    if (options_.rounds == 0) return;
    for (const DeviceSlot& each : slots_) {
        if (!each.disabled && each.stats.completed < options_.rounds) return;
    }
    stop();
}

// A round that ran to the end is stored in one transaction; whatever a
// broken round left (a plug-in that threw halfway) is dropped, except the
// signals it changed, which go upstream all the same. A round that raised
// or cleared a signal is committed at once. Upstream, a polled round's
// records go as record messages; a restore from the cache went before.
void HostApp::store_round(DeviceSlot& slot, Outcome outcome,
                          const std::vector<SignalChange>& changes) {
    RoundRows rows = std::move(slot.round_rows);
    slot.round_rows = RoundRows{};
    const bool whole = outcome == Outcome::Completed || outcome == Outcome::Restored;
    if (!whole || slot.disabled) {
        rows = RoundRows{};
    }
    rows.data_id = slot.config.data_id;
    rows.time = clock_.utc();
    rows.upstream = link_ != nullptr && outcome == Outcome::Completed;
    if (link_) {
        for (const SignalChange& change : changes)
            rows.signals.push_back(signal_body(change, rows.time));
    }
    if (rows.history.empty() && !rows.cache && rows.signals.empty()) return;
    store_->save(std::move(rows), !changes.empty());
}

// Warnings, once each, for what a site integrator most likely got wrong.
void HostApp::point_at_causes(DeviceSlot& slot, Outcome outcome) {
    // A device that has never answered has not been asked this many times in vain by chance.
    constexpr unsigned kSilentRequests = 3;
    const std::string who = "smd-host: device \"" + slot.config.name + "\": ";
    const bool whole = outcome == Outcome::Completed || outcome == Outcome::Restored;
    if (whole && !slot.checked_thresholds && !slot.disabled) {
        slot.checked_thresholds = true;
        std::string checked;
        for (const std::string& key : slot.signals.analogue_keys())
            checked += (checked.empty() ? "" : ", ") + key;
        for (const std::string& key : slot.signals.unused_thresholds()) {
            std::cerr << who << "the threshold on \"" << key
                      << "\" never applies: the device checks no such key (it checks "
                      << (checked.empty() ? "none" : checked) << ")" << std::endl;
        }
    }
    if (slot.line == nullptr || slot.modbus == nullptr) return;
    const unsigned address = slot.modbus->slave_address();
    if (outcome == Outcome::Timeout && !slot.heard && ++slot.silent_timeouts >= kSilentRequests &&
        !slot.warned_silent) {
        slot.warned_silent = true;
        std::cerr << who << "no reply from address " << address << " on " << slot.line->config().name
                  << ": check the address, the wiring and the line settings "
                  << format_text(slot.line->format()) << std::endl;
    }
    if (outcome == Outcome::FrameError && slot.reply_address != address && !slot.warned_address) {
        slot.warned_address = true;
        std::cerr << who << "replies on " << slot.line->config().name << " come from address "
                  << static_cast<unsigned>(slot.reply_address) << ", not " << address
                  << ": check the address the device is set to" << std::endl;
    }
}

void HostApp::line_changed(LinePoller& line, LineState state, const std::string& why) {
    printer_.line_state(line.config().name, line.config().port, line_state_name(state), why);
    for (DeviceSlot* slot : line.devices()) show(*slot);
    if (state != LineState::Down) return;
    for (DeviceSlot* slot : line.devices()) set_comm_lost(*slot, true, "line down");
}

void HostApp::device_disabled(DeviceSlot& slot, const std::string& call, const std::string& what) {
    std::cerr << "smd-host: plug-in " << slot.plugin << ": device \"" << slot.config.name
              << "\": " << call << " threw: " << what << "; device disabled" << std::endl;
    slot.poll_timer.cancel();
    slot.comm_timer.cancel();
    set_comm_lost(slot, true, "plug-in disabled");
}

void HostApp::arm_comm_watch(DeviceSlot& slot) {
    const auto limit = std::chrono::milliseconds(slot.config.comm_loss_ms);
    slot.comm_timer.expires_after(limit);
    slot.comm_timer.async_wait([this, &slot, limit](const boost::system::error_code& ec) {
        if (!ec && !slot.disabled)
            set_comm_lost(slot, true, "no round completed for " + seconds_text(limit));
    });
}

void HostApp::set_comm_lost(DeviceSlot& slot, bool lost, const std::string& reason) {
    slot.comm_lost = lost;
    const auto change =
        slot.signals.set_now(kCommLossKey, {lost, kCommLossCode, kCommLossName, kCommLossText});
    if (link_) link_->comm_lost(slot.config.data_id, lost, reason, clock_.utc());
    if (!change) return;
    printer_.host_signal(slot, *change, reason);
    show(slot);
    if (!store_) return;
    if (link_) {
        RoundRows rows;
        rows.data_id = slot.config.data_id;
        rows.time = clock_.utc();
        rows.signals.push_back(signal_body(*change, rows.time));
        store_->save(std::move(rows), true);
    }
    // What waits for the next commit goes now, beside the event.
    store_->commit_now();
}

void HostApp::run() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
    for (DeviceSlot& slot : slots_) {
        if (!slot.disabled) arm_comm_watch(slot);
    }
    if (time_limit_.count() != 0) {
        limit_timer_.expires_after(time_limit_);
        limit_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            timed_out_ = options_.rounds != 0;
            if (timed_out_)
                std::cerr << "smd-host: time limit of " << time_limit_.count()
                          << " s reached before every device completed " << options_.rounds
                          << " rounds" << std::endl;
            stop();
        });
    }
    if (link_) link_->start();
    for (LinePoller& line : lines_) line.start();
    io_.run();
}

void HostApp::stop() {
    signals_.cancel();
    limit_timer_.cancel();
    if (server_) server_->stop();
    for (LinePoller& line : lines_) line.stop();
    for (DeviceSlot& slot : slots_) slot.comm_timer.cancel();
    if (link_) {
        // The last rounds go upstream with the goodbye, where the link is up.
        store_->commit_now();
        link_->stop();
    }
    // Whatever is still in flight (a gateway connect, a store retry) is
    // dropped: a stop is prompt.
    io_.stop();
}

}  // namespace monitor
