#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/store/rows.h"
#include "monitor/config/host_config.h"

class SMDSPDevice;

namespace monitor {

class PluginLibrary;

// One key's value in a record, or why the device refused it.
struct KeyValue {
    std::optional<float> value;
    std::string refusal;  // set when there is no value
};

// Reads values out of stored records through a spare device made by the
// device's own plug-in: the host knows keys, never a record's layout. The
// spare has no controller, so loading a record into it publishes, stores
// and signals nothing; its diagnostics are not shown. Made on first use, so
// a host nobody asks pays nothing.
class RecordReader {
public:
    RecordReader(const PluginLibrary& library, const DeviceConfig& config);
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // The values of `keys` in `record`, in the same order. A record the
    // device refuses, or a plug-in that throws, gives no values.
    std::vector<KeyValue> values(const Record& record, const std::vector<std::string>& keys);

private:
    std::unique_ptr<SMDSPDevice> device_;
    std::string broken_;  // why the spare cannot be used; empty while it can
};

}  // namespace monitor
