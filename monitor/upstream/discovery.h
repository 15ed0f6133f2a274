#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/config/host_config.h"

namespace monitor {

// Home Assistant's MQTT discovery: the retained configs that make each
// device a Home Assistant device with one sensor per shown key and a
// problem binary sensor for its communication loss, all unavailable while
// the host's status says "offline". Every config of one host lies under
// DISCOVERY/+/smd_SITE/+/config, so the host can read back, at each
// connect, the configs the broker keeps of it and clear those of devices
// and keys no longer configured. No broker or clock here: the link says
// what it heard and when to sweep.
class Discovery {
public:
    struct Config {
        std::string topic;
        std::string payload;
    };

    // Nothing to publish where `mqtt.discovery_prefix` is empty.
    Discovery(const MqttConfig& mqtt, const std::vector<DeviceConfig>& devices);

    bool enabled() const { return !filter_.empty(); }
    const std::vector<Config>& configs() const { return configs_; }
    // The subscription under which this host's configs, and only they, lie.
    const std::string& filter() const { return filter_; }

    // A message under the filter (the broker's retained ones arrive at the
    // subscription): a config that is not made any more is kept for the
    // sweep. An empty payload is a config already cleared.
    void heard(std::string_view topic, std::size_t size);
    // The configs heard that are no longer made, each given once: to clear
    // with an empty retained message.
    std::vector<std::string> take_stale();

private:
    std::string node_;    // "smd_" + site: the node level of every topic
    std::string prefix_;  // the discovery prefix
    std::string filter_;
    std::vector<Config> configs_;
    std::set<std::string> made_;   // the topics of configs_
    std::set<std::string> stale_;  // heard, not made, not cleared yet
};

}  // namespace monitor
