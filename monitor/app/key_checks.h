#pragma once

#include <string>

#include "monitor/base/message_sink.h"
#include "monitor/config/host_config.h"
#include "monitor/device/plugin_keys.h"

namespace monitor {

// Refuses, before any line opens, a key in the device's "show", "units" or
// "thresholds" that its plug-in neither answers nor checks, naming the
// nearest known key (ConfigError, starting with `where`, e.g.
// "FILE: devices[0]: "). Settings the plug-in never reads are said through
// `warn`, once each: they are ignored, not wrong.
void check_device_keys(const DeviceConfig& device, const PluginKeys& keys,
                       const std::string& where, const MessageSink& warn);

}  // namespace monitor
