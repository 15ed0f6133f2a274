#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/base/message_sink.h"
#include "monitor/config/host_config.h"
#include "monitor/store/upstream_outbox.h"

namespace monitor {

// The host's link to an upstream broker. It runs on the host's event loop,
// forwards the store's outbox in order and never holds up polling: a broker
// that is down, refuses or stays silent only delays the messages, which wait
// in the outbox (bounded) and go later, flagged as replayed.
class UpstreamLink {
public:
    // The link came up or went down; `reason` says why it is down. Must not throw.
    using Changed = std::function<void(const std::string& broker, const char* state,
                                       const std::string& reason)>;

    virtual ~UpstreamLink() = default;
    virtual void start() = 0;
    // Says goodbye to the broker where it is up, without waiting for it.
    virtual void stop() = 0;
    // The store committed new messages.
    virtual void outbox_grew() = 0;
    // A device's communication-loss state, told on every check; the link
    // sends it on a change (retained), after a reconnect and when asked.
    virtual void comm_lost(unsigned data_id, bool lost, const std::string& reason,
                           const std::string& time) = 0;
    // A device completed a round: its values message goes now where the
    // link is up, and again after each reconnect and when asked, always the
    // newest one (retained), never one that waited.
    virtual void values_changed(unsigned data_id) = 0;
};

// Builds a device's values message when the link sends it.
using ValuesSource = std::function<std::string(unsigned data_id)>;

// False where this build has no MQTT client library: "mqtt" is then refused at start.
bool mqtt_supported();

// The link over MQTT (mqtt_link.cpp), forwarding `store`'s outbox (the
// host's RoundStore), which must outlive it, and publishing the discovery
// configs of `devices` where the configuration asks; null where
// mqtt_supported() is false.
std::unique_ptr<UpstreamLink> make_mqtt_link(boost::asio::io_context& io, const MqttConfig& config,
                                             const std::vector<DeviceConfig>& devices,
                                             UpstreamOutbox& store, ValuesSource values,
                                             MessageSink say, UpstreamLink::Changed changed);

}  // namespace monitor
