#include "monitor/device/plugin_keys.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "host/smd_controller.h"
#include "host/smd_spdevice.h"
#include "monitor/device/muted_output.h"
#include "monitor/device/plugin_library.h"
#include "monitor/device/plugin_strings.h"

namespace monitor {
namespace {

// No plug-in answers this: its refusal is the one that means "no such key".
constexpr const char* kNoSuchKey = "\x01";

// The spare device's host side: keeps the record it publishes and the
// values its analogue checks see, and says yes to nothing.
class KeyProbe : public SMDController {
public:
    int Publish(const SMDVDevice&, int, const unsigned char* data, unsigned int length,
                bool) override {
        record.assign(data, data + length);
        return 0;
    }
    bool SaveHistory(const SMDVDevice&, const unsigned char*, unsigned int) override {
        return false;
    }
    bool CheckSignal(const SMDVDevice&, int, const std::string&, const std::string&,
                     const std::string&, const std::string&, bool value, unsigned short) override {
        checks.push_back(value);
        return false;
    }
    bool CheckAnalogue(const SMDVDevice&, const std::string& key, const std::string&,
                       const float& value, int) override {
        analogue[key] = value;
        return false;
    }
    bool CheckAOReport(const SMDVDevice&, const std::string&, float) override { return false; }
    bool CheckBatch(const SMDVDevice&, const std::vector<rule_value>&) override { return false; }
    int WriteLine(const SMDVDevice&, const unsigned char*, unsigned int) override { return -1; }

    std::vector<unsigned char> record;
    std::map<std::string, float> analogue;
    std::vector<bool> checks;  // the on/off checks' values, in order, until cleared
};

// Bytes below 0x7f each, so no float read from them is a NaN or infinite,
// and neighbours differ, so two fields rarely hold the same value.
std::string distinct_bytes(std::size_t length) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(1 + (i * 37) % 126);
    return out;
}

bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void learn(SMDSPDevice& device, KeyProbe& probe, const std::vector<std::string>& asked,
           PluginKeys& keys) {
    device.RoundDone();  // the all-zero record the device was made with
    const std::vector<unsigned char> zero = probe.record;
    std::string unknown;
    try {
        device.Get_Value(0, kNoSuchKey);
    } catch (const std::out_of_range& refusal) {
        unknown = refusal.what();
    }
    for (const std::string& key : asked) {
        try {
            device.Get_Value(0, key);
            keys.values.push_back(key);
        } catch (const std::out_of_range& refusal) {
            if (refusal.what() != unknown) keys.values.push_back(key);
        }
    }
    // A record whose fields differ tells which value each analogue check saw.
    if (!zero.empty() && device.LoadFromCache(distinct_bytes(zero.size())) == 1) {
        for (const auto& [signal, seen] : probe.analogue) {
            std::vector<std::string> holders;
            for (const std::string& key : keys.values) {
                try {
                    if (same_bits(device.Get_Value(0, key), seen)) holders.push_back(key);
                } catch (const std::out_of_range&) {
                }
            }
            if (holders.size() == 1) keys.signal_of[holders.front()] = signal;
        }
    }
    for (const auto& entry : probe.analogue) keys.thresholds.push_back(entry.first);
    if (zero.empty()) return;
    keys.alarm_list = learn_alarm_list(zero.size(), [&](const std::string& record) {
        probe.checks.clear();
        if (device.LoadFromCache(record) != 1) return std::vector<bool>{};
        return probe.checks;
    });
}

}  // namespace

PluginKeys learn_plugin_keys(const PluginLibrary& library, const DeviceConfig& config) {
    PluginKeys keys;
    keys.names = names_in_plugin(library.path());
    std::set<std::string> asked(keys.names.begin(), keys.names.end());
    asked.insert(config.show.begin(), config.show.end());
    for (const auto& entry : config.units) asked.insert(entry.first);
    for (const auto& entry : config.thresholds) asked.insert(entry.first);

    const MutedOutput muted;
    const auto probe = std::make_shared<KeyProbe>();
    try {
        if (!library.failure().empty()) throw std::runtime_error(library.failure());
        const std::unique_ptr<SMDSPDevice> device = library.create();
        if (device->Init(probe, config.data_id, config.settings) < 0)
            throw std::runtime_error("its settings were refused");
        learn(*device, *probe, {asked.begin(), asked.end()}, keys);
    } catch (const std::exception& e) {
        keys = PluginKeys{};
        keys.failure = e.what();
    } catch (...) {
        keys = PluginKeys{};
        keys.failure = "an exception of unknown type";
    }
    return keys;
}

}  // namespace monitor
