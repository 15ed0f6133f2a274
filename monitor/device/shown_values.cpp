/*
 * Asks the device for each configured key and replaces the slot's shown values only after the last
 * one is answered.
 */
#include "monitor/device/shown_values.h"

#include <stdexcept>

#include "monitor/device/device_slot.h"

namespace monitor {

void decode_shown(DeviceSlot& slot, bool whole, const std::string& time) {
    std::vector<KeyValue> values(slot.config.show.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const bool answered = guarded(slot, "Get_Value", [&] {
            try {
                values[i].value = slot.device->Get_Value(0, slot.config.show[i]);
            } catch (const std::out_of_range& refusal) {
                // A refused key counts as answered, so the others are still read.
                values[i].refusal = refusal.what();
            }
        });
        // Leaves the previous values, alarm list and time untouched together.
        if (!answered) return;
    }
    slot.app.shown.values = std::move(values);
    slot.app.shown.alarm_list = read_alarm_list(slot.alarm_list, slot.controller.published());
    if (whole) slot.app.shown.time = time;
}

}  // namespace monitor
