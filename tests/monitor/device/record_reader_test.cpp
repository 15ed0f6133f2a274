// Values read back from stored records by the page's reader are, bit for
// bit, what the real plug-in answers for each record loaded afresh, however
// the records before it looked: the reader's shortcuts (a key read straight
// from its bytes, a record loaded only when an asked key's bytes changed)
// never show a value of another record.
#include "monitor/device/record_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "drivers/varnok/register_map.h"
#include "drivers/varnok/varnok_data.h"
#include "host/smd_spdevice.h"
#include "monitor/device/muted_output.h"
#include "monitor/device/plugin_library.h"

namespace monitor {
namespace {

std::vector<std::string> value_keys() {
    std::vector<std::string> keys;
    for (const RegisterField& field : kRegisterMap) {
        if (!field.key.empty()) keys.emplace_back(field.key);
    }
    return keys;
}

DeviceConfig device() {
    DeviceConfig config;
    config.data_id = 101;
    config.settings = Json::Value(Json::objectValue);
    config.show = value_keys();
    return config;
}

// What a spare device of its own answers for the record loaded into it.
std::vector<KeyValue> fresh_values(const PluginLibrary& library, const Record& record,
                                   const std::vector<std::string>& keys) {
    const MutedOutput muted;
    const std::unique_ptr<SMDSPDevice> spare = library.create();
    spare->Init(std::weak_ptr<SMDController>(), 101, Json::Value(Json::objectValue));
    std::vector<KeyValue> out(keys.size());
    const bool taken = spare->LoadFromCache(record.data(), static_cast<int>(record.size())) == 1;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!taken) {
            out[i].refusal = "record refused";
            continue;
        }
        try {
            out[i].value = spare->Get_Value(0, keys[i]);
        } catch (const std::out_of_range& refusal) {
            out[i].refusal = refusal.what();
        }
    }
    return out;
}

std::string text_of(const KeyValue& v) {
    if (!v.value) return "refused: " + v.refusal;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &*v.value, sizeof bits);
    return std::to_string(*v.value) + " (bits " + std::to_string(bits) + ")";
}

// Records one after another as a device's history holds them: one field
// changed at a time, bytes outside every key's field changed, all at once,
// back to an earlier record, and a record of another length.
std::vector<std::pair<std::string, Record>> history() {
    std::mt19937 random(7);
    const auto fill = [&](Record& r, std::size_t at, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) r[at + i] = static_cast<unsigned char>(random());
    };
    Record record(sizeof(Varnok_Data_t));
    fill(record, 0, record.size());
    std::vector<std::pair<std::string, Record>> out{{"first", record}};
    for (int pass = 0; pass < 2; ++pass) {
        for (const RegisterField& field : kRegisterMap) {
            fill(record, field.offset, field.width);
            out.emplace_back(std::string(field.name) + " changed", record);
        }
    }
    fill(record, offsetof(Varnok_Data_t, alarm_list), sizeof(Varnok_Data_t::alarm_list));
    out.emplace_back("alarm texts changed", record);
    const Record before_all = record;
    fill(record, 0, record.size());
    out.emplace_back("every byte changed", record);
    out.emplace_back("back to the one before", before_all);
    for (const RegisterField& field : kRegisterMap) std::memset(&record[field.offset], 0xFF, field.width);
    out.emplace_back("every field all ones", record);
    out.emplace_back("a record one byte short", Record(record.begin(), record.end() - 1));
    out.emplace_back("the full length again", record);
    return out;
}

TEST(RecordReader, AnswersWhatTheDeviceAnswersForEachRecordLoadedAfresh) {
    const PluginLibrary library(VARNOK_SO);
    RecordReader reader(library, device());
    const std::vector<std::string> all = value_keys();
    // Asked as a page asks: a few keys, then all of them, then one.
    const std::vector<std::vector<std::string>> asks = {{"rpm", "battery_voltage", "l1_n"},
                                                        all,
                                                        {"genset_kwh"}};
    std::vector<KeyValue> got;
    for (const auto& [name, record] : history()) {
        for (const std::vector<std::string>& keys : asks) {
            reader.values(record, keys, got);
            const std::vector<KeyValue> expected = fresh_values(library, record, keys);
            ASSERT_EQ(got.size(), keys.size());
            for (std::size_t i = 0; i < keys.size(); ++i)
                EXPECT_EQ(text_of(got[i]), text_of(expected[i])) << name << ", key " << keys[i];
        }
    }
}

TEST(RecordReader, ASpareThatCannotBeMadeRefusesEveryKeyWithTheReason) {
    const PluginLibrary library(VARNOK_SO);
    DeviceConfig refused = device();
    refused.settings["address"] = 300;  // the Modbus master refuses it
    RecordReader reader(library, refused);
    std::vector<KeyValue> got;
    reader.values(Record(sizeof(Varnok_Data_t)), {"rpm", "l1_n"}, got);
    ASSERT_EQ(got.size(), 2U);
    for (const KeyValue& v : got) {
        EXPECT_FALSE(v.value);
        EXPECT_EQ(v.refusal, "its settings were refused");
    }
}

}  // namespace
}  // namespace monitor
