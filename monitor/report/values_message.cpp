#include "monitor/report/values_message.h"

#include <json/value.h>

#include "monitor/base/json_text.h"
#include "monitor/report/device_json.h"

namespace monitor {

std::string values_message(const DeviceSlot& slot) {
    Json::Value v(Json::objectValue);
    v["time"] = slot.app.shown.time;
    v["device"] = slot.config.name;
    v["data_id"] = slot.config.data_id;
    v["state"] = state_name(slot);
    v["age_s"] = age_json(slot);
    shown_json(slot, v["values"], v["refused"]);
    Json::Value& units = v["units"];
    units = Json::Value(Json::objectValue);
    for (const auto& [key, unit] : slot.config.units) units[key] = unit;
    return compact(v);
}

}  // namespace monitor
