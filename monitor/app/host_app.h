#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "monitor/app/comm_loss_watch.h"
#include "monitor/app/integrator_hints.h"
#include "monitor/base/message_sink.h"
#include "monitor/base/time_text.h"
#include "monitor/config/host_config.h"
#include "monitor/device/device_slot.h"
#include "monitor/device/host_controller.h"
#include "monitor/device/plugin_library.h"
#include "monitor/line/line_poller.h"
#include "monitor/report/round_printer.h"
#include "monitor/status_page/status_front.h"
#include "monitor/store/round_store.h"
#include "monitor/upstream/upstream_link.h"

namespace monitor {

struct RunOptions {
    std::string config_path;
    bool json = false;
    unsigned rounds = 0;      // 0: run until a signal
    unsigned seconds = 0;     // 0: no limit, or the default one with rounds
    bool check_only = false;  // make and initialise the devices, open nothing
    bool plugin_output = false;  // every plug-in line as it comes, not a count a minute
};

// With --rounds and no --seconds the host gives up after a minute plus three
// poll intervals of the slowest device per round.
std::chrono::seconds default_time_limit(const HostConfig& config, unsigned rounds);

// The host program: loads the plug-ins, makes and initialises the devices,
// opens the database, restores each device's cached record and polls until
// stopped. Every check that can fail on bad input runs before the database
// is opened, so a bad start writes nothing. After that nothing ends it but a
// signal (SIGTERM, SIGINT or SIGHUP, alike) or --rounds: a line, a device or
// the store that fails stays down alone and comes back by itself.
class HostApp {
public:
    // Everything runs on `io`, one thread. `say` takes the host's own lines
    // for people (standard error in the program), `out` the round lines
    // (standard output; empty where nobody reads it: none is made); neither
    // may block or throw.
    HostApp(boost::asio::io_context& io, const HostConfig& config, const RunOptions& options,
            MessageSink say, MessageSink out);
    ~HostApp();
    HostApp(const HostApp&) = delete;
    HostApp& operator=(const HostApp&) = delete;

    void run();
    void stop();
    // The time limit ended the run before every device completed its rounds.
    bool timed_out() const { return timed_out_; }
    std::size_t device_count() const { return slots_.size(); }
    std::size_t line_count() const { return lines_.size(); }
    std::size_t disabled_count() const;

private:
    void make_device(DeviceSlot& slot);
    void init_device(DeviceSlot& slot);
    // Keys in "show", "units" and "thresholds" the plug-in does not know stop
    // the start; what it learns of the record's alarm list and of the signals
    // checking values stays in the slot.
    void check_keys(DeviceSlot& slot, std::size_t index);
    void make_lines(const HostConfig& config);
    void restore(DeviceSlot& slot);
    // Data ids are unique (the configuration checks): the link asks only of configured ones.
    const DeviceSlot& slot_of(unsigned data_id) const;
    // `measured`: when a restore's values were measured (UTC text); a polled
    // round's were measured as it ended.
    void round_ended(DeviceSlot& slot, Outcome outcome,
                     const std::optional<std::string>& measured = std::nullopt);
    void count(DeviceSlot& slot, Outcome outcome, const std::string& time);
    void store_round(DeviceSlot& slot, Outcome outcome, const std::vector<SignalChange>& changes,
                     const std::string& time);
    void line_changed(LinePoller& line, LineState state, const std::string& why);
    void device_disabled(DeviceSlot& slot, const std::string& call, const std::string& what);
    void comm_checked(DeviceSlot& slot, bool lost, const std::string& reason,
                      const std::optional<SignalChange>& change);
    void start_status_page(const HostConfig& config);
    // Tells the page's watchers, where there are any, what changed.
    void show(const DeviceSlot& slot);

    RunOptions options_;
    std::chrono::seconds time_limit_{0};
    bool timed_out_ = false;
    boost::asio::io_context& io_;
    boost::asio::signal_set signals_;
    HostTimer limit_timer_;
    MessageSink say_;
    RoundPrinter printer_;
    TimeText time_text_;
    IntegratorHints hints_;
    CommLossWatch comm_watch_;
    // Declared so that devices go before the plug-ins that made them, and
    // the store after every device that may write to it.
    std::unique_ptr<RoundStore> store_;
    std::unique_ptr<UpstreamLink> link_;  // goes before the store it reads
    PluginSet plugins_;
    std::shared_ptr<HostController> controller_;
    std::list<DeviceSlot> slots_;
    std::list<LinePoller> lines_;
    // The status page reads the slots, the store and spare devices of the
    // plug-ins: it goes first.
    std::unique_ptr<StatusFront> page_;
};

}  // namespace monitor
