#pragma once

#include <string>
#include <vector>

#include "monitor/device/record_reader.h"

namespace monitor {

struct DeviceSlot;

// The device's shown keys as its last whole round (polled, or restored from
// the cache) left them, decoded once when that round ended and read by all
// who show them: the round lines, the page, /metrics and the upstream values
// message. A broken round changes nothing here: what is shown stays the last
// whole round's.
struct ShownValues {
    std::vector<KeyValue> values;  // in the order of `show`; empty before a whole round
    std::string time;              // the round's end, UTC ("2026-12-15T10:35:07Z")
};

// Reads the shown keys from the device, which has just ended a whole round.
// A refusal (std::out_of_range) is an answer; anything else the plug-in
// throws disables the device, which then keeps the values it had.
void decode_shown(DeviceSlot& slot, const std::string& time);

}  // namespace monitor
