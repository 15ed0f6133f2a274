#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "monitor/base/json_text.h"
#include "monitor/device/device_slot.h"
#include "monitor/line/line_poller.h"

namespace monitor {

// The pieces of a device's JSON that the round lines of --json and the
// status page share, so both always say the same thing the same way.

// "type", "time", "device", "data_id".
Json::Value device_header(const char* type, const DeviceSlot& slot, const std::string& time);
// Whole seconds since the values shown were measured: the last completed
// round, or a restored record's own round; null before either.
Json::Value age_json(const DeviceSlot& slot);
Json::Value stats_json(const RoundStats& stats);
// The line's name, state and health; an empty object for a device without one.
Json::Value line_json(const LinePoller* line);
// The keys of the active signals, in key order.
Json::Value alarm_keys_json(const DeviceSlot& slot);
// "disabled", "line_down", "comm_lost", "starting" (no round completed yet) or "polling".
const char* state_name(const DeviceSlot& slot);
// A number, or null for none and for a NaN or an infinity (which JSON cannot hold).
Json::Value number_or_null(const std::optional<float>& value);
// The shown values of the last round into `values` (key: number or
// null) and `refused` (key: the device's refusal text).
void shown_json(const DeviceSlot& slot, Json::Value& values, Json::Value& refused);

// What the status page's card adds to a device's object: "alarm_list", the
// controller's own list as its last record held it ([{"text", "active"}], in
// the controller's order; empty where the plug-in's record has none), and
// "bounds", the configured bounds of each shown key whose value an analogue
// signal checks ({"KEY": {"signal", "low", "high"}}), and "stored_time",
// the UTC time of the values' round as its history row holds it.
void card_json(const DeviceSlot& slot, Json::Value& device);
}  // namespace monitor
