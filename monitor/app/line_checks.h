#pragma once

#include <list>
#include <string>

#include "monitor/config/host_config.h"
#include "monitor/device/device_slot.h"
#include "monitor/line/byte_stream.h"

namespace monitor {

// Checks, before any line opens, the serial settings a device's plug-in
// asks for; throws ConfigError naming the device (`who`) when the port
// cannot be set so.
void check_serial_settings(const SMDSPDevice& device, const std::string& who);

// The serial format every working device on `line` asks for; throws
// ConfigError naming the configuration file when they disagree.
SerialFormat common_format(const LineConfig& line, const std::list<DeviceSlot>& slots,
                           const std::string& config_path);

}  // namespace monitor
