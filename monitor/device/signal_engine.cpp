/*
 * Collects a round's readings as pending signal states and reports which signals were raised or
 * cleared once the round ends. Boolean and analogue calls meet in note(), which keeps one state
 * per key in pending_; commit() then moves these into current_ and returns the changes of
 * activity. set_now() skips pending_ and writes current_ directly, so its change is not reported
 * again by commit().
 */
#include "monitor/device/signal_engine.h"

#include <sstream>

namespace monitor {

SignalEntry log_entry(const SignalChange& change) {
    return {change.key, change.raised, change.state.text};
}

void SignalEngine::note(const std::string& key, SignalState state) {
    // emplace() copies state, so it is still whole for the move below when the key was already
    // pending.
    auto [it, fresh] = pending_.emplace(key, state);
    // Within a round an active call wins over inactive ones, and brings its texts.
    if (!fresh && state.active && !it->second.active) it->second = std::move(state);
}

void SignalEngine::boolean(const std::string& key, const std::string& code, const std::string& name,
                           const std::string& text, bool value, int level) {
    note(key, SignalState{value, code, name, text, level});
}

void SignalEngine::analogue(const std::string& key, const std::string& name, float value) {
    const auto limits = thresholds_.find(key);
    if (limits == thresholds_.end()) return;
    std::ostringstream text;
    text << value;
    bool active = true;
    // The device's value is a float: compare with the bounds as floats, or a
    // reading of exactly 23.4 would lie below a configured 23.4.
    const auto low = static_cast<float>(limits->second.low);
    const auto high = static_cast<float>(limits->second.high);
    // Both bounds belong to the allowed range: with limits 5 and 30, readings of 5 and 30 are
    // inactive.
    if (value < low) {
        text << " below " << limits->second.low;
    } else if (value > high) {
        text << " above " << limits->second.high;
    } else {
        active = false;
        text << " within " << limits->second.low << " to " << limits->second.high;
    }
    note(key, SignalState{active, "", name, text.str(), 0});
}

std::vector<SignalChange> SignalEngine::commit() {
    std::vector<SignalChange> changes;
    for (auto& [key, state] : pending_) {
        // A key seen for the first time starts as a default, inactive state: its first active call
        // is a raise, its first inactive one no change.
        SignalState& known = current_[key];
        // Only activity counts as a change; a new text or level on a signal that stays active is
        // stored without being reported.
        if (state.active != known.active) changes.push_back({key, state.active, state});
        known = std::move(state);
    }
    pending_.clear();
    return changes;
}

std::optional<SignalChange> SignalEngine::set_now(const std::string& key, SignalState state) {
    SignalState& known = current_[key];
    const bool changed = known.active != state.active;
    known = std::move(state);
    if (!changed) return std::nullopt;
    return SignalChange{key, known.active, known};
}

std::vector<SignalChange> SignalEngine::active() const {
    std::vector<SignalChange> out;
    for (const auto& [key, state] : current_) {
        if (state.active) out.push_back({key, true, state});
    }
    return out;
}

}  // namespace monitor
