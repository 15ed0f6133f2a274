/*
 * Turns the state of devices and lines into JSON. The functions that add members need an object
 * already open in the writer and leave it open, so a caller can chain several into one object;
 * those that write a whole object or array need a place where a value may stand. Everything is
 * read from the slot or line at the time of the call, and nothing is kept between calls.
 */
#include "monitor/report/device_json.h"

#include <cmath>

namespace monitor {

void header_members(JsonWriter& out, const char* type, const DeviceSlot& slot,
                    std::string_view time) {
    out.member("type", type).member("time", time);
    out.member("device", slot.config.name).member("data_id", slot.config.data_id);
}

void shown_members(JsonWriter& out, const DeviceSlot& slot) {
    // Values and the configured show keys are matched by position, so show must have at least as
    // many entries, in the same order. Each position lands in exactly one of the two objects:
    // under values when it has a value, otherwise under refused with its reason.
    const std::vector<KeyValue>& shown = slot.app.shown.values;
    out.key("values").open_object();
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (shown[i].value) out.member(slot.config.show[i], *shown[i].value);
    out.close_object().key("refused").open_object();
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (!shown[i].value) out.member(slot.config.show[i], shown[i].refusal);
    out.close_object();
}

void units_member(JsonWriter& out, const DeviceSlot& slot) {
    out.key("units").open_object();
    for (const auto& [key, unit] : slot.config.units) out.member(key, unit);
    out.close_object();
}

void line_members(JsonWriter& out, const LinePoller& line) {
    const LineHealth& health = line.health();
    out.member("name", line.config().name).member("state", line_state_name(line.state()));
    out.member("stray_bytes", health.stray_bytes).member("write_stalls", health.write_stalls);
    out.member("reopened", health.reopened);
    out.member("unmatched_replies", health.unmatched_replies);
    // What the line can hold: the shortest interval asked of it and the one
    // it keeps, once a round has been measured.
    const LineCapacity& capacity = line.capacity();
    out.key("capacity").open_object().member("asked_ms", capacity.asked().count());
    if (capacity.known()) {
        out.member("holdable_ms", capacity.holdable().count());
        // The cast drops the fraction: a round cost of 1.9 ms is written as 1.
        out.member("round_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   capacity.round_cost())
                                   .count());
    } else {
        // Both keys are still written before a round has been measured, as null, so a reader can
        // tell unknown from 0.
        out.member("holdable_ms", nullptr).member("round_ms", nullptr);
    }
    out.member("oversubscribed", capacity.oversubscribed()).close_object();
}

void stats_json(JsonWriter& out, const RoundStats& s) {
    out.open_object();
    out.member("completed", s.completed).member("restored", s.restored);
    out.member("broken", s.broken).member("timeouts", s.timeouts);
    out.member("frame_errors", s.frame_errors).member("exceptions", s.exceptions);
    out.member("ignored", s.ignored).member("late_replies", s.late_replies);
    out.member("write_stalls", s.write_stalls).member("line_down", s.line_down);
    out.close_object();
}

void alarm_keys_json(JsonWriter& out, const std::vector<SignalChange>& active) {
    out.open_array();
    for (const SignalChange& a : active) out.value(a.key);
    out.close_array();
}

std::optional<std::int64_t> age_seconds(const DeviceSlot& slot) {
    const std::optional<HostClock::time_point> measured = slot.app.measured();
    if (!measured) return std::nullopt;
    // Whole seconds, rounded down: a measurement 59.9 s old gives 59.
    return std::chrono::duration_cast<std::chrono::seconds>(HostClock::now() - *measured).count();
}

void card_members(JsonWriter& out, const DeviceSlot& slot) {
    out.key("alarm_list").open_array();
    for (const AlarmEntry& entry : slot.app.shown.alarm_list)
        out.open_object().member("text", entry.text).member("active", entry.active).close_object();
    out.close_array().key("bounds").open_object();
    for (const std::string& key : slot.config.show) {
        // Two lookups lead from a shown key to its bounds: the key gives a signal, the signal its
        // thresholds. A key that fails either one is left out, so bounds may hold fewer keys than
        // show.
        const auto signal = slot.signal_of.find(key);
        if (signal == slot.signal_of.end()) continue;
        const auto bounds = slot.config.thresholds.find(signal->second);
        if (bounds == slot.config.thresholds.end()) continue;
        out.key(key).open_object().member("signal", signal->second);
        out.member("low", bounds->second.low).member("high", bounds->second.high).close_object();
    }
    out.close_object();
    // The live plot places a round at the time its history row holds, so the
    // two never disagree by the second a later reading would round to.
    out.member("stored_time", slot.app.shown.time);
}

// The order of the tests decides which state wins when several hold. A disabled device on a line
// that is down reads "disabled", and a lost device on that line reads "line_down", since the
// line's failure covers it. A device without a line skips that test, and one that has never
// completed a round reads "starting" only while it is not marked lost.
const char* state_name(const DeviceSlot& slot) {
    if (slot.disabled) return "disabled";
    if (slot.poller.line != nullptr && slot.poller.line->state() == LineState::Down)
        return "line_down";
    if (slot.watch.lost) return "comm_lost";
    if (!slot.app.ever_completed) return "starting";
    return "polling";
}

Json::Value number_or_null(const std::optional<float>& value) {
    // JSON has no form for NaN or infinity, so these become null, just like a missing value.
    if (!value || !std::isfinite(*value)) return Json::Value();
    return *value;
}

}  // namespace monitor
