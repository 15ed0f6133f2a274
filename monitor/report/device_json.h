#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "monitor/base/json_writer.h"
#include "monitor/device/device_slot.h"
#include "monitor/line/line_poller.h"

namespace monitor {

// The pieces of a device's JSON that the round lines of --json, the status
// page and the upstream values message share, so all say the same thing the
// same way. Each `*_members` writes members into an object the caller has
// opened (so a caller adds its own members beside them); the others write
// one value.

// "type", "time", "device", "data_id".
void header_members(JsonWriter& out, const char* type, const DeviceSlot& slot,
                    std::string_view time);
// "values" (each shown key the device answered: its number, null where not
// finite) and "refused" (each key it refused: its text), of the last round.
void shown_members(JsonWriter& out, const DeviceSlot& slot);
// "units": the configured unit of each key that has one.
void units_member(JsonWriter& out, const DeviceSlot& slot);
// The line's name, state, health and capacity.
void line_members(JsonWriter& out, const LinePoller& line);
void stats_json(JsonWriter& out, const RoundStats& stats);
// The keys of the active signals (SignalEngine::active(), in key order).
void alarm_keys_json(JsonWriter& out, const std::vector<SignalChange>& active);
// Whole seconds since the values shown were measured: the last completed
// round, or a restored record's own round; none before either.
std::optional<std::int64_t> age_seconds(const DeviceSlot& slot);
// What the status page's card adds to a device's object: "alarm_list", the
// controller's own list as its last record held it ([{"text", "active"}], in
// the controller's order; empty where the plug-in's record has none),
// "bounds", the configured bounds of each shown key whose value an analogue
// signal checks ({"KEY": {"signal", "low", "high"}}), and "stored_time",
// the UTC time of the values' round as its history row holds it.
void card_members(JsonWriter& out, const DeviceSlot& slot);
// "disabled", "line_down", "comm_lost", "starting" (no round completed yet) or "polling".
const char* state_name(const DeviceSlot& slot);
// A number, or null for none and for a NaN or an infinity (which JSON cannot hold).
Json::Value number_or_null(const std::optional<float>& value);

}  // namespace monitor
