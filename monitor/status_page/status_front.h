#pragma once

#include <boost/asio/io_context.hpp>
#include <list>
#include <memory>
#include <string>

#include "monitor/base/message_sink.h"
#include "monitor/config/host_config.h"
#include "monitor/device/device_slot.h"
#include "monitor/device/plugin_library.h"
#include "monitor/status_page/metrics.h"
#include "monitor/status_page/status_api.h"
#include "monitor/status_page/status_server.h"
#include "monitor/store/round_store.h"

namespace monitor {

// What the rest of the host sees of the status page: it is told when a
// device, the host or the upstream link changed, and passes that on to the
// page's watchers only when there are any (the host's panel only when it
// changed). Starting it throws
// std::runtime_error when the page's port cannot be bound.
class StatusFront {
public:
    // site: the upstream link's site, a label of the metrics; empty without a link.
    StatusFront(boost::asio::io_context& io, const HttpConfig& config, std::list<DeviceSlot>& slots,
                RoundStore& store, PluginSet& plugins, const std::string& database,
                const std::string& site);

    // Binds the port and says where the page is (and to whom it is open).
    void start(const MessageSink& say);
    void stop() { server_.stop(); }

    void device_changed(const DeviceSlot& slot);
    void link_changed(const std::string& broker, const char* state, const std::string& reason);

private:
    // The host's panel to the watchers, when it changed since the last one sent.
    void push_host();

    HttpConfig config_;
    StatusApi api_;
    HostMetrics metrics_;
    StatusServer server_;
    std::string last_host_;  // the host event last pushed; empty: push the next
};

}  // namespace monitor
