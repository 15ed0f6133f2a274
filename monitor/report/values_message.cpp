/*
 * Builds one JSON object from a slot through the member writers shared with the other reports.
 * State and age are worked out at the call, while the time belongs to the shown values.
 */
#include "monitor/report/values_message.h"

#include "monitor/base/json_writer.h"
#include "monitor/report/device_json.h"

namespace monitor {

std::string values_message(const DeviceSlot& slot) {
    std::string text;
    text.reserve(256);
    JsonWriter out(text);
    out.open_object().member("time", slot.app.shown.time);
    out.member("device", slot.config.name).member("data_id", slot.config.data_id);
    out.member("state", state_name(slot)).member("age_s", age_seconds(slot));
    shown_members(out, slot);
    units_member(out, slot);
    out.close_object();
    return text;
}

}  // namespace monitor
