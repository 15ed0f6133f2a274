#include "monitor/app/host_app.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "monitor/app/key_checks.h"
#include "monitor/app/line_checks.h"
#include "monitor/report/values_message.h"
#include "monitor/upstream/upstream_message.h"

namespace monitor {
namespace {

// The moment of the host's clock that a UTC text names: a restored record's
// age goes on from when it was measured, not from the restart. A time
// ahead of the wall clock (set back since) counts as now.
HostClock::time_point host_clock_at(const std::string& utc) {
    const std::optional<std::time_t> when = TimeText::parse_utc(utc);
    const std::int64_t ago =
        when ? std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)) -
                                             static_cast<std::int64_t>(*when))
             : 0;
    return HostClock::now() - std::chrono::seconds(ago);
}

}  // namespace

std::chrono::seconds default_time_limit(const HostConfig& config, unsigned rounds) {
    unsigned slowest = 0;
    for (const DeviceConfig& d : config.devices) slowest = std::max(slowest, d.poll_ms);
    return std::chrono::seconds(60 + (3ULL * rounds * slowest) / 1000);
}

HostApp::HostApp(boost::asio::io_context& io, const HostConfig& config, const RunOptions& options,
                 MessageSink say, MessageSink out)
    : options_(options),
      time_limit_(options.seconds != 0  ? std::chrono::seconds(options.seconds)
                  : options.rounds != 0 ? default_time_limit(config, options.rounds)
                                        : std::chrono::seconds(0)),
      io_(io),
      // A hang-up (the terminal or the ssh session gone) ends it as a stop
      // does: with the last commit, not as a crash.
      signals_(io_, SIGINT, SIGTERM, SIGHUP),
      limit_timer_(io_),
      say_(std::move(say)),
      printer_(options.json, std::move(out)),
      hints_(say_),
      comm_watch_([this](DeviceSlot& slot, bool lost, const std::string& reason,
                         const std::optional<SignalChange>& change) {
          comm_checked(slot, lost, reason, change);
      }),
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
    std::size_t index = 0;
    for (DeviceSlot& slot : slots_) check_keys(slot, index++);
    make_lines(config);
    if (config.mqtt && !mqtt_supported())
        throw ConfigError(
            options_.config_path +
            ": \"mqtt\" is configured, but this smd-host was built without libmosquitto");
    if (options.check_only) return;
    StoreOptions store;
    store.commit_interval = std::chrono::milliseconds(config.storage.commit_interval_ms);
    store.retention_days = config.storage.retention_days;
    store.max_bytes = std::uint64_t{config.storage.max_mb} * 1024 * 1024;
    store.queue_limit = config.storage.queue_rounds;
    if (config.mqtt) store.outbox_limit = config.mqtt->outbox_limit;
    store_ = std::make_unique<RoundStore>(io_, config.database, store, say_);
    if (config.mqtt) {
        link_ = make_mqtt_link(
            io_, *config.mqtt, config.devices, *store_,
            [this](unsigned data_id) { return values_message(slot_of(data_id)); }, say_,
            [this](const std::string& broker, const char* state, const std::string& why) {
                printer_.link_state(broker, state, why);
                if (page_) page_->link_changed(broker, state, why);
            });
        store_->on_outbox([this] { link_->outbox_grew(); });
    }
    if (config.http) start_status_page(config);
    for (DeviceSlot& slot : slots_) restore(slot);
}

HostApp::~HostApp() {
    page_.reset();
    lines_.clear();
    link_.reset();
    for (DeviceSlot& slot : slots_) {
        try {
            slot.device.reset();
        } catch (const std::exception& e) {
            say_("plug-in " + slot.plugin + ": device \"" + slot.config.name +
                 "\": destructor threw: " + e.what());
        }
    }
}

void HostApp::start_status_page(const HostConfig& config) {
    page_ = std::make_unique<StatusFront>(io_, *config.http, slots_, *store_, plugins_,
                                          config.database, config.mqtt ? config.mqtt->site : "");
    if (link_)
        page_->link_changed(config.mqtt->host + ":" + std::to_string(config.mqtt->port), "down",
                            "not connected yet");
    try {
        page_->start(say_);
    } catch (const std::exception& e) {
        throw ConfigError(options_.config_path + ": http: " + e.what());
    }
}

void HostApp::show(const DeviceSlot& slot) {
    if (page_) page_->device_changed(slot);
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
    check_serial_settings(*slot.device, who);
}

void HostApp::check_keys(DeviceSlot& slot, std::size_t index) {
    if (slot.disabled) return;
    const PluginKeys keys = learn_plugin_keys(plugins_.load(slot.config.plugin), slot.config);
    check_device_keys(slot.config, keys,
                      options_.config_path + ": devices[" + std::to_string(index) + "]: ", say_);
    slot.alarm_list = keys.alarm_list;
    slot.signal_of = keys.signal_of;
}

void HostApp::make_lines(const HostConfig& config) {
    for (const LineConfig& lc : config.lines) {
        const bool used = std::any_of(slots_.begin(), slots_.end(), [&](const DeviceSlot& s) {
            return s.config.line == lc.name;
        });
        if (!used) continue;  // no device on it: the port stays closed
        const SerialFormat format = common_format(lc, slots_, options_.config_path);
        lines_.emplace_back(
            io_, lc, format,
            make_line_opener(io_,
                             {lc.port, format, std::chrono::milliseconds(lc.connect_timeout_ms)}),
            [this](DeviceSlot& slot, Outcome outcome) { round_ended(slot, outcome); },
            [this](LinePoller& line, LineState state, const std::string& why) {
                line_changed(line, state, why);
            });
        for (DeviceSlot& slot : slots_) {
            if (slot.config.line == lc.name) lines_.back().attach(slot);
        }
        lines_.back().on_overload([this](const LinePoller& line) { hints_.line_overloaded(line); });
    }
}

void HostApp::restore(DeviceSlot& slot) {
    if (slot.disabled) return;
    const std::optional<CacheEntry> cached = store_->cached(slot.config.data_id);
    if (!cached) return;
    slot.controller.start();
    const std::string bytes(cached->record.begin(), cached->record.end());
    int taken = 0;
    if (!guarded(slot, "LoadFromCache", [&] { taken = slot.device->LoadFromCache(bytes); })) return;
    if (taken != 1) {
        say_("device \"" + slot.config.name + "\": cached record of " +
             std::to_string(bytes.size()) + " bytes refused, starting without it");
        return;
    }
    // An entry whose time cannot be read (no host wrote it so) counts as
    // measured now; it is still marked restored.
    round_ended(slot, Outcome::Restored,
                TimeText::parse_utc(cached->time) ? cached->time : time_text_.utc());
}

const DeviceSlot& HostApp::slot_of(unsigned data_id) const {
    return *std::find_if(slots_.begin(), slots_.end(),
                         [&](const DeviceSlot& s) { return s.config.data_id == data_id; });
}

void HostApp::round_ended(DeviceSlot& slot, Outcome outcome,
                          const std::optional<std::string>& measured) {
    // The values message and the history row name the same second: the
    // round's end, or when a restore's values were measured.
    const std::string time = measured ? *measured : time_text_.utc();
    count(slot, outcome, time);
    decode_shown(slot, whole_round(outcome), time);
    std::vector<SignalChange> changes;
    if (!slot.disabled) changes = slot.signals.commit();
    store_round(slot, outcome, changes, time);
    // A restored round is no new measurement: the broker keeps the newer one.
    if (link_ && outcome == Outcome::Completed && !slot.disabled)
        link_->values_changed(slot.config.data_id);
    hints_.round_ended(slot, outcome);
    comm_watch_.round_ended(slot, outcome);
    printer_.round(slot, outcome, changes);
    show(slot);

    if (options_.rounds == 0) return;
    for (const DeviceSlot& each : slots_) {
        if (!each.disabled && each.app.stats.completed < options_.rounds) return;
    }
    stop();
}

void HostApp::count(DeviceSlot& slot, Outcome outcome, const std::string& time) {
    AppPart& app = slot.app;
    RoundStats& s = app.stats;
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
    if (!whole_round(outcome)) ++s.broken;
    app.last_outcome = outcome_name(outcome);
    app.last_round_end = HostClock::now();
    if (outcome == Outcome::Completed) {
        app.ever_completed = true;
        app.last_completed = app.last_round_end;
        app.restored = false;
    } else if (outcome == Outcome::Restored) {
        app.restored = true;
        app.restored_measured = host_clock_at(time);
    }
}

// A round that ran to the end is stored in one transaction; whatever a
// broken round left (a plug-in that threw halfway) is dropped, except the
// signals it changed, which go to the signal log and upstream all the same.
// A round that raised or cleared a signal is committed at once. Upstream, a
// polled round's records go as record messages; a restore from the cache
// went before.
void HostApp::store_round(DeviceSlot& slot, Outcome outcome,
                          const std::vector<SignalChange>& changes, const std::string& time) {
    RoundRows rows = slot.controller.take();
    if (!whole_round(outcome) || slot.disabled) rows = RoundRows{};
    rows.data_id = slot.config.data_id;
    rows.time = time;
    rows.restored = outcome == Outcome::Restored;
    rows.upstream = link_ != nullptr && outcome == Outcome::Completed;
    for (const SignalChange& change : changes) {
        rows.signal_log.push_back(log_entry(change));
        if (link_) rows.signals.push_back(signal_body(change, rows.time));
    }
    if (rows.history.empty() && !rows.cache && rows.signal_log.empty()) return;
    store_->save(std::move(rows), !changes.empty());
}

void HostApp::line_changed(LinePoller& line, LineState state, const std::string& why) {
    printer_.line_state(line.config().name, line.config().port, line_state_name(state), why);
    for (DeviceSlot* slot : line.devices()) show(*slot);
    if (state != LineState::Down) return;
    for (DeviceSlot* slot : line.devices()) comm_watch_.lost(*slot, "line down");
}

void HostApp::device_disabled(DeviceSlot& slot, const std::string& call, const std::string& what) {
    say_("plug-in " + slot.plugin + ": device \"" + slot.config.name + "\": " + call +
         " threw: " + what + "; device disabled");
    if (slot.poller.line != nullptr) slot.poller.line->drop(slot);
    comm_watch_.disabled(slot);
}

// The upstream link hears every check, and the device's line whether to
// probe it; a change is printed, shown, logged and committed at once with
// whatever waits for the next commit.
void HostApp::comm_checked(DeviceSlot& slot, bool lost, const std::string& reason,
                           const std::optional<SignalChange>& change) {
    if (slot.poller.line != nullptr) slot.poller.line->set_probing(slot, lost);
    if (link_) link_->comm_lost(slot.config.data_id, lost, reason, time_text_.utc());
    if (!change) return;
    printer_.host_signal(slot, *change, reason);
    show(slot);
    if (!store_) return;
    RoundRows rows;
    rows.data_id = slot.config.data_id;
    rows.time = time_text_.utc();
    rows.signal_log.push_back(log_entry(*change));
    if (link_) rows.signals.push_back(signal_body(*change, rows.time));
    store_->save(std::move(rows), true);
}

void HostApp::run() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
    for (DeviceSlot& slot : slots_) {
        if (!slot.disabled) comm_watch_.arm(slot);
    }
    if (time_limit_.count() != 0) {
        limit_timer_.expires_after(time_limit_);
        limit_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            timed_out_ = options_.rounds != 0;
            if (timed_out_)
                say_("time limit of " + std::to_string(time_limit_.count()) +
                     " s reached before every device completed " + std::to_string(options_.rounds) +
                     " rounds");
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
    if (page_) page_->stop();
    for (LinePoller& line : lines_) line.stop();
    for (DeviceSlot& slot : slots_) comm_watch_.stop(slot);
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
