/*
 * Compares a device's configured keys with those its plug-in is known to use. Unread settings are
 * warned about first, then "show", "units" and "thresholds" are checked in that order, and the
 * first bad key throws, so later ones go unreported until it is corrected. The helpers above
 * check_device_keys word the messages.
 */
#include "monitor/app/key_checks.h"

#include <algorithm>

#include "monitor/base/nearest_key.h"

namespace monitor {
namespace {

// The host's Modbus master (SPModbus, in libsmdhost) reads this setting,
// whatever the plug-in's own names.
constexpr const char* kMasterSetting = "address";
// Settings a technician may take for the line's: the device sets them itself.
constexpr const char* kLineSettings[] = {"baudRate", "serialSetting"};

bool holds(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string quoted_list(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& key : keys) out += (out.empty() ? "\"" : ", \"") + key + "\"";
    return out;
}

// A value key the device does not answer; a signal key given for a value is
// pointed at the value it checks.
std::string unknown_value(const std::string& key, const PluginKeys& keys) {
    // signal_of is keyed by value, so finding a signal takes a walk over the entries. With "temp"
    // mapped to "tempAlarm", showing "tempAlarm" suggests "temp"; if several values share a
    // signal, the first one met is named.
    for (const auto& [value, signal] : keys.signal_of) {
        if (signal == key)
            return "unknown key \"" + key + "\" (did you mean \"" + value + "\"? \"" + key +
                   "\" is the signal that checks it)";
    }
    return "unknown key \"" + key + "\"" + did_you_mean(key, keys.values);
}

// Goes from the most specific answer to the least: a value that has a signal is pointed at that
// signal, then a similar threshold key is suggested, and failing both the message lists what the
// device does check.
std::string unknown_threshold(const std::string& key, const PluginKeys& keys) {
    const auto own = keys.signal_of.find(key);
    if (own != keys.signal_of.end())
        return "`" + key + "` has no threshold of its own; its signal is `" + own->second + "`";
    const std::string hint = did_you_mean(key, keys.thresholds);
    if (!hint.empty()) return "unknown key \"" + key + "\"" + hint;
    return "unknown key \"" + key + "\": the device checks " +
           (keys.thresholds.empty() ? std::string("no thresholds")
                                    : "thresholds on " + quoted_list(keys.thresholds) + " only");
}

// keys.names is one flat list, so a nested key passes if its name is known at whatever depth. An
// unread object gets one warning and is not descended into; a known one is, with the place growing
// to, say, "settings.port". Arrays are not searched.
void warn_unread(const Json::Value& settings, const std::string& place, const PluginKeys& keys,
                 const MessageSink& warn) {
    for (const std::string& key : settings.getMemberNames()) {
        const bool line_setting = std::any_of(std::begin(kLineSettings), std::end(kLineSettings),
                                              [&](const char* s) { return key == s; });
        if (key != kMasterSetting && !holds(keys.names, key)) {
            warn(place + ": \"" + key + "\" is not read by the plug-in and is ignored" +
                 (line_setting ? " (the device sets its line speed and framing itself)" : ""));
            continue;
        }
        if (settings[key].isObject()) warn_unread(settings[key], place + "." + key, keys, warn);
    }
}

}  // namespace

void check_device_keys(const DeviceConfig& device, const PluginKeys& keys,
                       const std::string& where, const MessageSink& warn) {
    // Without the plug-in's keys every configured key would look unknown, so this warns and
    // returns rather than refusing the start.
    if (!keys.failure.empty()) {
        warn(where + "the plug-in's keys could not be learned (" + keys.failure +
             "): \"show\", \"units\" and \"thresholds\" are not checked");
        return;
    }
    warn_unread(device.settings, where + "settings", keys, warn);
    for (const std::string& key : device.show) {
        if (!holds(keys.values, key)) throw ConfigError(where + "show: " + unknown_value(key, keys));
    }
    for (const auto& entry : device.units) {
        const std::string& key = entry.first;
        if (!holds(keys.values, key))
            throw ConfigError(where + "units: " + unknown_value(key, keys));
        // Tested after the lookup above, so a misspelt key is reported as unknown rather than as
        // missing from "show".
        if (!holds(device.show, key))
            throw ConfigError(where + "units: \"" + key +
                              "\" is not in \"show\": units label shown values only");
    }
    for (const auto& entry : device.thresholds) {
        if (!holds(keys.thresholds, entry.first))
            throw ConfigError(where + "thresholds: " + unknown_threshold(entry.first, keys));
    }
}

}  // namespace monitor
