#pragma once

#include <string>
#include <vector>

#include "monitor/device/alarm_list.h"
#include "monitor/device/record_reader.h"

namespace monitor {

struct DeviceSlot;

// The device's shown keys as its last round left them, decoded once when
// that round ended and read by all who show them: the round lines, the page,
// /metrics and the upstream values message. Every round is decoded, broken
// ones too: the device judges its data's age when asked, so values it no
// longer vouches for turn into refusals while its rounds fail.
struct ShownValues {
    std::vector<KeyValue> values;  // in the order of `show`; empty before a round
    // The controller's own alarm list in the last record it published.
    std::vector<AlarmEntry> alarm_list;
    // The end of the last whole round (polled, or restored from the cache),
    // UTC ("2026-12-15T10:35:07Z"): when the data was measured.
    std::string time;
};

// Reads the shown keys from the device, which has just ended a round (a
// whole one when `whole`, at `time`), and the alarm list from its record.
// A refusal (std::out_of_range) is an answer; anything else the plug-in
// throws disables the device, which then keeps the values it had.
void decode_shown(DeviceSlot& slot, bool whole, const std::string& time);

}  // namespace monitor
