// The keys the host learns from a real plug-in at run time are the ones the
// driver's own tables hold: every value key, the analogue signal's key and
// the value it checks.
#include "monitor/device/plugin_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>

#include "drivers/varnok/alarm_signals.h"
#include "drivers/varnok/register_map.h"
#include "monitor/device/plugin_library.h"
#include "monitor/device/plugin_strings.h"

namespace monitor {
namespace {

DeviceConfig device() {
    DeviceConfig config;
    config.data_id = 101;
    config.settings = Json::Value(Json::objectValue);
    return config;
}

TEST(PluginKeys, AreTheDriverTablesKeys) {
    const PluginLibrary library(VARNOK_SO);
    const PluginKeys keys = learn_plugin_keys(library, device());
    ASSERT_EQ(keys.failure, "");
    std::vector<std::string> table;
    for (const RegisterField& field : kRegisterMap) {
        if (!field.key.empty()) table.emplace_back(field.key);
    }
    std::sort(table.begin(), table.end());
    EXPECT_EQ(keys.values, table);
    EXPECT_EQ(keys.thresholds, std::vector<std::string>{kBatteryKey});
    EXPECT_EQ(keys.signal_of, (std::map<std::string, std::string>{{"battery_voltage", kBatteryKey}}));
    // What the framework compiled into the plug-in reads, and no member name.
    for (const char* setting : {"appSetting", "b_mode", "thresholdSetting", "SignalName"})
        EXPECT_TRUE(std::count(keys.names.begin(), keys.names.end(), setting)) << setting;
    EXPECT_FALSE(std::count(keys.names.begin(), keys.names.end(), "baudRate"));
}

// Where the record keeps the controller's alarm list, learned from the
// plug-in's checks alone, is the driver's layout: its texts read back as stored.
TEST(PluginKeys, FindTheDriversAlarmListInItsRecord) {
    const PluginLibrary library(VARNOK_SO);
    const AlarmListLayout layout = learn_plugin_keys(library, device()).alarm_list;
    EXPECT_EQ(layout.count_at, offsetof(Varnok_Data_t, alarm_count));
    EXPECT_EQ(layout.first, offsetof(Varnok_Data_t, alarm_list));
    EXPECT_EQ(layout.stride, kAlarmSlotSize);
    EXPECT_EQ(layout.slots, kAlarmSlots);
    EXPECT_EQ(layout.marker, kActiveMark);

    Varnok_Data_t data{};
    data.alarm_count = 2;
    std::strcpy(data.alarm_list[0], "Wrn Battery voltage low");
    std::strcpy(data.alarm_list[1], "!BOC Mains fail");
    std::strcpy(data.alarm_list[2], "SD left from an earlier round");
    const auto* bytes = reinterpret_cast<const unsigned char*>(&data);
    const std::vector<AlarmEntry> entries =
        read_alarm_list(layout, Record(bytes, bytes + sizeof data));
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].text, "Wrn Battery voltage low");
    EXPECT_FALSE(entries[0].active);
    EXPECT_EQ(entries[1].text, "!BOC Mains fail");
    EXPECT_TRUE(entries[1].active);
}

TEST(PluginKeys, ASpareThatCannotBeMadeSaysWhy) {
    const PluginLibrary library(VARNOK_SO);
    DeviceConfig refused = device();
    refused.settings["address"] = 300;  // the Modbus master refuses it
    const PluginKeys keys = learn_plugin_keys(library, refused);
    EXPECT_EQ(keys.failure, "its settings were refused");
    EXPECT_TRUE(keys.values.empty());
}

TEST(PluginKeys, AFileThatIsNotElfHoldsNoNames) {
    const std::string path = testing::TempDir() + "not-elf.so";
    std::ofstream(path) << "battery_voltage\0";
    EXPECT_TRUE(names_in_plugin(path).empty());
    EXPECT_TRUE(names_in_plugin(testing::TempDir() + "absent.so").empty());
}

}  // namespace
}  // namespace monitor
