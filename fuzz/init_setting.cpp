// InitSetting with arbitrary JSON text. The text is parsed first; an
// exception of the JSON library, from parsing or from reading the settings,
// is an accepted outcome, a crash or an out-of-bounds access is not.
#include <cstdint>
#include <json/reader.h>
#include <memory>
#include <string>

#include "drivers/varnok/varnok.h"
#include "fuzz/require.h"
#include "tests/support/counting_controller.h"

namespace {

constexpr unsigned kDataId = 4711;

bool parse(const std::string& text, Json::Value& config) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &config, &errors);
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
    try {
        if (!parse(std::string(reinterpret_cast<const char*>(data), size), config)) return 0;
    } catch (const Json::Exception&) {
        return 0;
    }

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
