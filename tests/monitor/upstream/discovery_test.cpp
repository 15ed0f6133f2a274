// Home Assistant discovery configs: what each one says, ids that depend only
// on site, data id and key, and which configs heard from the broker are
// cleared.
#include "monitor/upstream/discovery.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <map>
#include <sstream>

namespace monitor {
namespace {

// An empty prefix turns discovery off; the default is the one most tests here use.
MqttConfig mqtt(const std::string& prefix = "homeassistant") {
    MqttConfig m;
    m.site = "plant-7";
    m.discovery_prefix = prefix;
    return m;
}

// Five keys are shown but "rpm" has no unit, which gives the tests a sensor without
// unit_of_measurement.
DeviceConfig genset(const std::string& name, unsigned data_id) {
    DeviceConfig d;
    d.name = name;
    d.data_id = data_id;
    d.show = {"battery_voltage", "run_hours", "genset_kwh", "rpm", "coolant_temp"};
    d.units = {{"battery_voltage", "V"},
               {"run_hours", "h"},
               {"genset_kwh", "kWh"},
               {"coolant_temp", "°C"}};
    return d;
}

// The configs by topic, parsed.
std::map<std::string, Json::Value> parsed(const Discovery& discovery) {
    // Keyed by topic, so a second config for the same topic fails the emplace and with it the
    // test. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    std::map<std::string, Json::Value> out;
    for (const Discovery::Config& c : discovery.configs()) {
        std::istringstream in(c.payload);
        Json::Value v;
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << c.payload;
        EXPECT_TRUE(out.emplace(c.topic, v).second) << "one config per topic: " << c.topic;
    }
    return out;
}

TEST(Discovery, OffWithoutAPrefix) {
    const Discovery discovery(mqtt(""), {genset("east", 101)});
    EXPECT_FALSE(discovery.enabled());
    EXPECT_TRUE(discovery.configs().empty());
}

struct SensorCase {
    std::string key;
    const char* unit;          // null: no unit_of_measurement
    const char* device_class;  // null: none
    const char* state_class;
};

TEST(Discovery, EachShownKeyIsASensorOfItsDeviceOnTheValuesTopic) {
    // The two running totals, hours and energy, are "total_increasing"; the momentary readings are
    // "measurement", even where there is no unit to derive a device class from.
    const SensorCase cases[] = {
        {"battery_voltage", "V", "voltage", "measurement"},
        {"run_hours", "h", "duration", "total_increasing"},
        {"genset_kwh", "kWh", "energy", "total_increasing"},
        {"coolant_temp", "°C", "temperature", "measurement"},
        {"rpm", nullptr, nullptr, "measurement"},
    };
    // The quotes in the device's name have to be escaped in the payload: the name must come back
    // unchanged after parsing.
    const auto configs = parsed(Discovery(mqtt(), {genset("east \"1\"", 101)}));
    // One more than the shown keys: each device also gets a comm_lost binary sensor, so 5 + 1 = 6
    // here.
    ASSERT_EQ(configs.size(), std::size(cases) + 1);
    for (const SensorCase& c : cases) {
        const std::string topic = "homeassistant/sensor/smd_plant-7/101_" + c.key + "/config";
        // Stops the test before at() would throw for a missing topic.
        ASSERT_EQ(configs.count(topic), 1U) << topic;
        const Json::Value& v = configs.at(topic);
        EXPECT_EQ(v["name"], c.key);
        EXPECT_EQ(v["unique_id"], "smd_plant-7_101_" + c.key);
        EXPECT_EQ(v["state_topic"], "smd/plant-7/101/values");
        // The brackets matter: in a Jinja template value_json.values would find the dictionary's
        // own values() method, not the member of that name. get() yields none for a key that is
        // absent, where a plain lookup could fail.
        EXPECT_EQ(v["value_template"], "{{ value_json['values'].get('" + c.key + "') }}");
        EXPECT_EQ(v["state_class"], c.state_class) << c.key;
        // Reading an absent member of a const Json::Value gives null, so a null in the table means
        // that the config must not carry a value there.
        EXPECT_EQ(v["unit_of_measurement"], c.unit ? Json::Value(c.unit) : Json::Value()) << c.key;
        EXPECT_EQ(v["device_class"], c.device_class ? Json::Value(c.device_class) : Json::Value())
            << c.key;
        EXPECT_EQ(v["availability_topic"], "smd/plant-7/status");
        EXPECT_EQ(v["payload_available"], "online");
        EXPECT_EQ(v["payload_not_available"], "offline");
        EXPECT_EQ(v["device"]["identifiers"][0], "smd_plant-7_101");
        EXPECT_EQ(v["device"]["name"], "east \"1\"");
    }
    const Json::Value& lost =
        configs.at("homeassistant/binary_sensor/smd_plant-7/101_comm_lost/config");
    EXPECT_EQ(lost["device_class"], "problem");
    EXPECT_EQ(lost["state_topic"], "smd/plant-7/101/comm_lost");
    // The template turns the boolean into ON and OFF, the payloads a Home Assistant binary sensor
    // expects by default.
    EXPECT_EQ(lost["value_template"], "{{ 'ON' if value_json.lost else 'OFF' }}");
    EXPECT_EQ(lost["unique_id"], "smd_plant-7_101_comm_lost");
    // The same identifier as the sensors above, which puts the comm_lost entity under the same
    // device.
    EXPECT_EQ(lost["device"]["identifiers"][0], "smd_plant-7_101");
    EXPECT_EQ(lost["availability_topic"], "smd/plant-7/status");
}

TEST(Discovery, TopicsAndIdsDependOnSiteDataIdAndKeyAlone) {
    // Against the first list this one changes the name, the units and the order of the devices;
    // data ids and keys stay.
    DeviceConfig renamed = genset("renamed", 101);
    renamed.units.clear();
    const auto a = parsed(Discovery(mqtt("ha"), {genset("east", 101), genset("west", 102)}));
    const auto b = parsed(Discovery(mqtt("ha"), {genset("west", 102), renamed}));
    // Equal sizes, together with every topic of a found in b, mean that the two sets of topics are
    // the same.
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [topic, config] : a) {
        ASSERT_EQ(b.count(topic), 1U) << topic;
        EXPECT_EQ(b.at(topic)["unique_id"], config["unique_id"]);
        EXPECT_EQ(topic.rfind("ha/", 0), 0U) << "under the configured prefix: " << topic;
    }
}

TEST(Discovery, OnlyThisHostsConfigsNoLongerMadeAreClearedEachOnce) {
    Discovery discovery(mqtt(), {genset("east", 101)});
    // The wildcards stand for the component and the object id, while prefix and site are literal.
    // heard() still has to sort topics itself, as the last three entries below show.
    EXPECT_EQ(discovery.filter(), "homeassistant/+/smd_plant-7/+/config");
    // The second value is the payload's size. An empty retained message is how a config is removed
    // in MQTT, so a size of 0 leaves nothing to clear.
    const std::pair<std::string, std::size_t> heard[] = {
        {"homeassistant/sensor/smd_plant-7/101_rpm/config", 200},        // still made
        {"homeassistant/sensor/smd_plant-7/102_rpm/config", 200},        // device dropped
        {"homeassistant/binary_sensor/smd_plant-7/102_comm_lost/config", 200},
        {"homeassistant/sensor/smd_plant-7/101_l1_n/config", 180},       // key dropped
        {"homeassistant/sensor/smd_plant-7/103_rpm/config", 0},          // cleared already
        {"homeassistant/sensor/smd_plant-8/102_rpm/config", 200},        // another site
        {"other/sensor/smd_plant-7/102_rpm/config", 200},                // another prefix
        {"homeassistant/sensor/smd_plant-7/102_rpm/config/x", 200},      // not a config
    };
    for (const auto& [topic, size] : heard) discovery.heard(topic, size);
    // The result is in topic order, not in the order heard: 102_rpm was heard first and comes
    // last.
    EXPECT_EQ(discovery.take_stale(),
              (std::vector<std::string>{
                  "homeassistant/binary_sensor/smd_plant-7/102_comm_lost/config",
                  "homeassistant/sensor/smd_plant-7/101_l1_n/config",
                  "homeassistant/sensor/smd_plant-7/102_rpm/config"}));
    // Taking the list empties it, so a topic is not handed out for clearing a second time.
    EXPECT_TRUE(discovery.take_stale().empty());
}

}  // namespace
}  // namespace monitor
