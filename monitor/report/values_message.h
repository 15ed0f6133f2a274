#pragma once

#include <string>

#include "monitor/device/device_slot.h"

namespace monitor {

// The upstream values message of a device (PREFIX/SITE/DATA_ID/values), one
// compact JSON object for the tools that read JSON over MQTT: "time" (UTC,
// the end of its last whole round: when the data was measured), "device", "data_id", "state" (as the
// page says it), "age_s" (seconds since its last completed round, now),
// "values" (each shown key: a number, null where not finite), "units" (by
// shown key, where configured) and "refused" (each key the device refused:
// its text). The values are those the round decoded (AppPart::shown).
std::string values_message(const DeviceSlot& slot);

}  // namespace monitor
