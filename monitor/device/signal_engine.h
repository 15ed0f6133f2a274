#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitor/config/host_config.h"
#include "monitor/store/rows.h"

namespace monitor {

struct SignalState {
    bool active = false;
    std::string code;
    std::string name;
    std::string text;
    int level = 0;  // the device's severity for the key; 0 where it gives none
};

struct SignalChange {
    std::string key;
    bool raised;  // false: cleared
    SignalState state;
};

// A change as the signal log keeps it.
SignalEntry log_entry(const SignalChange& change);

// The host's signal engine for one device. A round's calls are collected and
// take effect together when the round ends: a key that several calls name in
// one round (one per alarm-list entry of a class) is active when any of them
// is. A key the round did not name keeps its state.
class SignalEngine {
public:
    explicit SignalEngine(std::map<std::string, Threshold> thresholds)
        : thresholds_(std::move(thresholds)) {}

    void boolean(const std::string& key, const std::string& code, const std::string& name,
                 const std::string& text, bool value, int level = 0);
    // Applies the key's configured thresholds; a key without any never alarms.
    void analogue(const std::string& key, const std::string& name, float value);
    // Sets a host-owned signal at once, outside any round; returns the change, if any.
    std::optional<SignalChange> set_now(const std::string& key, SignalState state);
    // Ends the round: the changes of state, in key order.
    std::vector<SignalChange> commit();
    // Active signals, in key order.
    std::vector<SignalChange> active() const;

private:
    void note(const std::string& key, SignalState state);

    std::map<std::string, Threshold> thresholds_;
    std::map<std::string, SignalState> current_;
    std::map<std::string, SignalState> pending_;
};

}  // namespace monitor
