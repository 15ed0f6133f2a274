#pragma once

#include <map>
#include <string>
#include <vector>

#include "monitor/config/host_config.h"
#include "monitor/device/alarm_list.h"

namespace monitor {

class PluginLibrary;

// What a plug-in's devices answer and check, learned from the plug-in itself
// at start (see README.md, "Keys a plug-in knows").
struct PluginKeys {
    std::vector<std::string> values;      // keys Get_Value answers, sorted
    std::vector<std::string> thresholds;  // keys of the analogue signals a round checks
    // A value key and the analogue signal that checks its value, where one does.
    std::map<std::string, std::string> signal_of;
    std::vector<std::string> names;  // every name in the plug-in file: what it may read
    AlarmListLayout alarm_list;      // where its record keeps the controller's alarm texts
    std::string failure;             // why nothing was learned; empty when it was
};

// Makes a spare device of `config`'s plug-in, lets it complete a round on an
// all-zero record and on one of distinct bytes, and asks it for each name the
// plug-in file holds and each key the configuration gives. The spare has a
// controller of its own: nothing is published, stored or signalled, and its
// diagnostics are not shown.
PluginKeys learn_plugin_keys(const PluginLibrary& library, const DeviceConfig& config);

}  // namespace monitor
