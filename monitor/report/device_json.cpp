#include "monitor/report/device_json.h"

#include <json/writer.h>

#include <cmath>

namespace monitor {

Json::Value device_header(const char* type, const DeviceSlot& slot, const std::string& time) {
    Json::Value v(Json::objectValue);
    v["type"] = type;
    v["time"] = time;
    v["device"] = slot.config.name;
    v["data_id"] = slot.config.data_id;
    return v;
}

Json::Value age_json(const DeviceSlot& slot) {
    const std::optional<HostClock::time_point> measured = slot.app.measured();
    if (!measured) return Json::Value();
    return Json::Int64(
        std::chrono::duration_cast<std::chrono::seconds>(HostClock::now() - *measured).count());
}

Json::Value stats_json(const RoundStats& s) {
    Json::Value v(Json::objectValue);
    v["completed"] = s.completed;
    v["restored"] = s.restored;
    v["broken"] = s.broken;
    v["timeouts"] = s.timeouts;
    v["frame_errors"] = s.frame_errors;
    v["exceptions"] = s.exceptions;
    v["ignored"] = s.ignored;
    v["late_replies"] = s.late_replies;
    v["write_stalls"] = s.write_stalls;
    v["line_down"] = s.line_down;
    return v;
}

Json::Value line_json(const LinePoller* line) {
    Json::Value v(Json::objectValue);
    if (line == nullptr) return v;
    v["name"] = line->config().name;
    v["state"] = line_state_name(line->state());
    v["stray_bytes"] = Json::UInt64(line->health().stray_bytes);
    v["write_stalls"] = Json::UInt64(line->health().write_stalls);
    v["reopened"] = line->health().reopened;
    v["unmatched_replies"] = Json::UInt64(line->health().unmatched_replies);
    // What the line can hold: the shortest interval asked of it and the one
    // it keeps, once a round has been measured.
    const LineCapacity& capacity = line->capacity();
    Json::Value& c = v["capacity"];
    c["asked_ms"] = Json::Int64(capacity.asked().count());
    if (capacity.known()) {
        c["holdable_ms"] = Json::Int64(capacity.holdable().count());
        c["round_ms"] = Json::Int64(
            std::chrono::duration_cast<std::chrono::milliseconds>(capacity.round_cost()).count());
    } else {
        c["holdable_ms"] = Json::nullValue;
        c["round_ms"] = Json::nullValue;
    }
    c["oversubscribed"] = capacity.oversubscribed();
    return v;
}

Json::Value alarm_keys_json(const DeviceSlot& slot) {
    Json::Value v(Json::arrayValue);
    for (const SignalChange& a : slot.signals.active()) v.append(a.key);
    return v;
}

const char* state_name(const DeviceSlot& slot) {
    if (slot.disabled) return "disabled";
    if (slot.poller.line != nullptr && slot.poller.line->state() == LineState::Down)
        return "line_down";
    if (slot.watch.lost) return "comm_lost";
    if (!slot.app.ever_completed) return "starting";
    return "polling";
}

Json::Value number_or_null(const std::optional<float>& value) {
    if (!value || !std::isfinite(*value)) return Json::Value();
    return *value;
}

void shown_json(const DeviceSlot& slot, Json::Value& values, Json::Value& refused) {
    values = Json::Value(Json::objectValue);
    refused = Json::Value(Json::objectValue);
    const std::vector<KeyValue>& shown = slot.app.shown.values;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const std::string& key = slot.config.show[i];
        if (shown[i].value) {
            values[key] = number_or_null(shown[i].value);
        } else {
            refused[key] = shown[i].refusal;
        }
    }
}

namespace {

// The status page card's pieces (card_json).
Json::Value alarm_list_json(const DeviceSlot& slot) {
    Json::Value v(Json::arrayValue);
    for (const AlarmEntry& entry : slot.app.shown.alarm_list) {
        Json::Value e(Json::objectValue);
        e["text"] = entry.text;
        e["active"] = entry.active;
        v.append(std::move(e));
    }
    return v;
}

Json::Value bounds_json(const DeviceSlot& slot) {
    Json::Value v(Json::objectValue);
    for (const std::string& key : slot.config.show) {
        const auto signal = slot.signal_of.find(key);
        if (signal == slot.signal_of.end()) continue;
        const auto bounds = slot.config.thresholds.find(signal->second);
        if (bounds == slot.config.thresholds.end()) continue;
        Json::Value& b = v[key];
        b["signal"] = signal->second;
        b["low"] = bounds->second.low;
        b["high"] = bounds->second.high;
    }
    return v;
}

}  // namespace

void card_json(const DeviceSlot& slot, Json::Value& device) {
    device["alarm_list"] = alarm_list_json(slot);
    device["bounds"] = bounds_json(slot);
    // The live plot places a round at the time its history row holds, so the
    // two never disagree by the second a later reading would round to.
    device["stored_time"] = slot.app.shown.time;
}

}  // namespace monitor
