#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "refhost/device_slot.h"
#include "refhost/history_db.h"
#include "refhost/host_config.h"
#include "refhost/host_controller.h"
#include "refhost/line_poller.h"
#include "refhost/plugin_library.h"
#include "refhost/round_printer.h"

namespace refhost {

struct RunOptions {
    std::string config_path;
    bool json = false;
    unsigned rounds = 0;  // 0: run until a signal
};

// The host program: loads the plug-ins, makes the devices, opens the lines
// and the database, restores each device's cached record and polls until
// stopped. Every check that can fail on bad input runs before the database
// is opened, so a bad start writes nothing.
class HostApp {
public:
    HostApp(const HostConfig& config, const RunOptions& options);
    ~HostApp();
    HostApp(const HostApp&) = delete;
    HostApp& operator=(const HostApp&) = delete;

    // Returns when stopped by a signal, by --rounds, or by a failing line
    // (thrown as PortError).
    void run();

private:
    void open_lines(const HostConfig& config);
    void restore(DeviceSlot& slot);
    void round_ended(DeviceSlot& slot, Outcome outcome);
    void stop();

    RunOptions options_;
    boost::asio::io_context io_;
    boost::asio::signal_set signals_;
    std::optional<std::string> line_failure_;
    RoundPrinter printer_;
    // Declared so that devices go before the plug-ins that made them, and
    // the database after every device that may write to it.
    std::unique_ptr<HistoryDb> db_;
    PluginSet plugins_;
    std::shared_ptr<HostController> controller_;
    std::list<DeviceSlot> slots_;
    std::list<LinePoller> lines_;
};

}  // namespace refhost
