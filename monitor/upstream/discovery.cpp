/*
 * Builds the discovery configs of the configured devices in the constructor and remembers their
 * topics in made_. Messages read back from the broker go through heard(), which puts this host's
 * config topics that are missing from made_ into stale_, and take_stale() hands these over for
 * clearing. With an empty prefix filter_ stays empty too, so nothing is built and heard() ignores
 * every message.
 */
#include "monitor/upstream/discovery.h"

#include <json/value.h>

#include <cctype>

#include "monitor/base/json_text.h"
#include "monitor/upstream/upstream_message.h"

namespace monitor {
namespace {

// What Home Assistant makes of a unit: its device class, and whether the
// value only ever grows (run hours, energy), which its statistics need.
struct UnitKind {
    const char* unit;
    const char* device_class;
    bool counter;
};

constexpr UnitKind kUnitKinds[] = {
    {"V", "voltage", false},           {"mV", "voltage", false},
    {"A", "current", false},           {"Hz", "frequency", false},
    {"W", "power", false},             {"kW", "power", false},
    {"VA", "apparent_power", false},   {"kVA", "apparent_power", false},
    {"var", "reactive_power", false},  {"kvar", "reactive_power", false},
    {"Wh", "energy", true},            {"kWh", "energy", true},
    {"MWh", "energy", true},           {"°C", "temperature", false},
    {"°F", "temperature", false},      {"Pa", "pressure", false},
    {"kPa", "pressure", false},        {"bar", "pressure", false},
    {"psi", "pressure", false},        {"h", "duration", true},
};

// The match is exact, case included. A unit outside the table gives nullptr, and its sensor then
// keeps the unit but gets no device class and stays a "measurement".
const UnitKind* kind_of(const std::string& unit) {
    for (const UnitKind& k : kUnitKinds) {
        if (unit == k.unit) return &k;
    }
    return nullptr;
}

// A topic level Home Assistant takes as an object id: letters, digits, '_', '-'.
std::string object_id(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // The cast is needed because isalnum() is undefined for negative values, which bytes above
        // 127 can be where char is signed. In the "C" locale each byte of a multi-byte character
        // becomes its own '_'.
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') c = '_';
    }
    return out;
}

// Empty levels are kept, so "a//b" gives "a", "" and "b", and the level count is always one more
// than the number of slashes. For the last level slash is npos, and substr() clamps the huge
// length to the end of the topic.
std::vector<std::string> levels(std::string_view topic) {
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
        const std::size_t slash = topic.find('/', start);
        out.emplace_back(topic.substr(start, slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

}  // namespace

Discovery::Discovery(const MqttConfig& mqtt, const std::vector<DeviceConfig>& devices)
    : node_("smd_" + mqtt.site), prefix_(mqtt.discovery_prefix) {
    if (prefix_.empty()) return;
    filter_ = prefix_ + "/+/" + node_ + "/+/config";
    const Topics topics(mqtt.topic_prefix, mqtt.site);
    Json::Value availability(Json::objectValue);
    availability["availability_topic"] = topics.status();
    availability["payload_available"] = "online";
    availability["payload_not_available"] = "offline";

    // Completes a config with what all entities share, then stores it. For data id 5 and the key
    // "V 1" the object is "5_V_1", the unique id "smd_SITE_5_V_1" and the topic
    // PREFIX/sensor/smd_SITE/5_V_1/config. The identifier in the device block depends on the data
    // id alone, which is how Home Assistant groups a device's entities.
    const auto add = [&](const char* component, const std::string& object, Json::Value config,
                         const DeviceConfig& device) {
        const std::string unique = node_ + "_" + object;
        config["unique_id"] = unique;
        for (const std::string& name : availability.getMemberNames())
            config[name] = availability[name];
        Json::Value& block = config["device"];
        block["identifiers"].append(node_ + "_" + std::to_string(device.data_id));
        block["name"] = device.name;
        block["model"] = "data id " + std::to_string(device.data_id);
        configs_.push_back(
            {prefix_ + "/" + component + "/" + node_ + "/" + object + "/config", compact(config)});
        // The topic is recorded exactly as published, since heard() looks it up by equality.
        made_.insert(configs_.back().topic);
    };

    for (const DeviceConfig& device : devices) {
        const std::string id = std::to_string(device.data_id);
        for (const std::string& key : device.show) {
            Json::Value config(Json::objectValue);
            config["name"] = key;
            config["state_topic"] = topics.values(device.data_id);
            // ['values'], not .values: Jinja would find the dict's method.
            config["value_template"] = "{{ value_json['values'].get('" + key + "') }}";
            // The default, replaced below where the unit is that of a counter.
            config["state_class"] = "measurement";
            const auto unit = device.units.find(key);
            if (unit != device.units.end()) {
                config["unit_of_measurement"] = unit->second;
                if (const UnitKind* kind = kind_of(unit->second)) {
                    config["device_class"] = kind->device_class;
                    if (kind->counter) config["state_class"] = "total_increasing";
                }
            }
            add("sensor", object_id(id + "_" + key), config, device);
        }
        // Made once for each device, even one that shows no keys.
        Json::Value lost(Json::objectValue);
        lost["name"] = "communication lost";
        lost["state_topic"] = topics.comm_lost(device.data_id);
        lost["value_template"] = "{{ 'ON' if value_json.lost else 'OFF' }}";
        lost["device_class"] = "problem";
        add("binary_sensor", id + "_comm_lost", lost, device);
    }
}

void Discovery::heard(std::string_view topic, std::size_t size) {
    // The cheap checks come first: the topic is split into levels only when it has a payload and
    // is not one of the configs made now.
    if (!enabled() || size == 0 || made_.count(std::string(topic)) != 0) return;
    const std::vector<std::string> parts = levels(topic);
    // Levels 1 and 3, the component and the object, may be anything, as in the filter's two '+'.
    if (parts.size() != 5 || parts[0] != prefix_ || parts[2] != node_ || parts[4] != "config")
        return;
    stale_.emplace(topic);
}

std::vector<std::string> Discovery::take_stale() {
    // The set gives the topics sorted and without duplicates. Once it is emptied, a topic is
    // returned again only if heard() sees it again.
    std::vector<std::string> out(stale_.begin(), stale_.end());
    stale_.clear();
    return out;
}

}  // namespace monitor
