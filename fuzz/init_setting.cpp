// InitSetting with any settings. Input that reads as JSON text is taken as
// it is (the seeds are real settings files); any other input builds the
// settings from its bytes (build_settings below), so that every run reaches
// the settings code rather than stopping at the JSON parser. An exception
// of the JSON library, from reading the settings, is an accepted outcome; a
// crash or an out-of-bounds access is not.
#include <json/reader.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "drivers/varnok/varnok.h"
#include "fuzz/byte_reader.h"
#include "fuzz/require.h"
#include "tests/support/counting_controller.h"

namespace {

constexpr unsigned kDataId = 4711;

bool parse(const std::string& text, Json::Value& config) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &config, &errors);
    } catch (const Json::Exception&) {
        return false;  // nested past the reader's limit
    }
}

// The words the settings code looks for, as keys and as values.
constexpr const char* kKeys[] = {"appSetting", "b_mode", "thresholdSetting", "address",
                                 "SignalName", "NMAlarmID", "ID", "SignalNumber",
                                 "zet40_0", "alarmList_sd", ""};
constexpr const char* kTexts[] = {"3", "03", "1", "x", "", "0405001", "05009", "05024", "start",
                                  "通信中断", "-3", " 3"};
constexpr unsigned kMaxDepth = 6;

std::string word(ByteReader& in, const char* const* words, std::size_t count) {
    const unsigned pick = in.byte();
    if (pick < count) return words[pick];
    const std::vector<unsigned char> raw = in.bytes(pick % 16);  // any other text
    return std::string(raw.begin(), raw.end());
}

// Settings from bytes, front to back: each value's kind from a byte, then
// what that kind needs. Keys and texts mostly the settings' own words.
Json::Value build_value(ByteReader& in, unsigned depth) {
    switch (in.byte() % (depth < kMaxDepth ? 8 : 6)) {
        case 0: return Json::Value();
        case 1: return in.byte() % 2 == 0;
        case 2: return static_cast<Json::Int>(in.word32());
        case 3: return static_cast<Json::UInt>(in.word32());
        case 4: return static_cast<double>(static_cast<std::int32_t>(in.word32())) / 8.0;
        case 5: return word(in, kTexts, std::size(kTexts));
        case 6: {
            Json::Value object(Json::objectValue);
            for (unsigned n = in.byte() % 6; n > 0 && !in.empty(); --n)
                object[word(in, kKeys, std::size(kKeys))] = build_value(in, depth + 1);
            return object;
        }
        default: {
            Json::Value array(Json::arrayValue);
            for (unsigned n = in.byte() % 6; n > 0 && !in.empty(); --n)
                array.append(build_value(in, depth + 1));
            return array;
        }
    }
}

// The top level is an object, as the host passes it.
Json::Value build_settings(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    Json::Value config(Json::objectValue);
    while (!in.empty()) config[word(in, kKeys, std::size(kKeys))] = build_value(in, 1);
    return config;
}

void check_settings(const Varnok& device, const Json::Value& config, int result) {
    require(device.data().data_id == kDataId, "the record carries the device's data id");
    require(result == 0 || result == -1, "the result is the Modbus master's");
    if (device.mode() != 3) {
        require(device.alarm_ids().empty() && device.signal_names().empty(),
                "signal settings are read in mode 3 only");
        return;
    }
    const Json::Value& thresholds = config["thresholdSetting"];
    for (const auto& [key, ids] : device.alarm_ids()) {
        // Only an object's members are named; an array's elements all read as "".
        require(!thresholds.isObject() || thresholds[key].isObject(),
                "an alarm id comes from an object member");
        std::size_t separators = 0;
        for (const char c : ids) separators += c == ';';
        require(separators >= 3, "an alarm id has its three parts");
    }
    for (const auto& entry : device.signal_names()) {
        require(device.alarm_ids().count(entry.first) == 1, "a named signal has its alarm id");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json::Value config;
    if (!parse(std::string(reinterpret_cast<const char*>(data), size), config))
        config = build_settings(data, size);

    auto host = std::make_shared<CountingController>();
    Varnok device;
    device.Init(host, kDataId, Json::Value());
    int result = 0;
    try {
        result = device.InitSetting(config);
    } catch (const Json::Exception&) {
        require(device.data().data_id == kDataId, "the data id is written before any reading");
        return 0;
    }
    check_settings(device, config, result);
    return 0;
}
