#pragma once

#include <functional>
#include <map>
#include <memory>

#include "host/smd_controller.h"
#include "monitor/device/device_slot.h"

namespace monitor {

// The host side of every device: what a round publishes and saves is kept
// with the device until the round ends (then stored in one transaction),
// signals go to each device's engine, line writes to the device's line
// through the writer the host gives it (the controller knows no line).
class HostController : public SMDController {
public:
    // Puts a device's request on its line; -1 when it has none.
    using LineWriter = std::function<int(DeviceSlot&, const unsigned char*, unsigned int)>;

    explicit HostController(LineWriter write_line) : write_line_(std::move(write_line)) {}

    void attach(const SMDVDevice& device, DeviceSlot& slot) { slots_[&device] = &slot; }

    int Publish(const SMDVDevice& device, int type_id, const unsigned char* data,
                unsigned int length, bool immediate) override;
    bool SaveHistory(const SMDVDevice& device, const unsigned char* data,
                     unsigned int length) override;
    bool CheckSignal(const SMDVDevice& device, int level, const std::string& key,
                     const std::string& code, const std::string& name, const std::string& text,
                     bool value, unsigned short number) override;
    bool CheckAnalogue(const SMDVDevice& device, const std::string& key, const std::string& name,
                       const float& value, int kind) override;
    bool CheckAOReport(const SMDVDevice& device, const std::string& key, float value) override;
    bool CheckBatch(const SMDVDevice& device, const std::vector<rule_value>& rules) override;
    int WriteLine(const SMDVDevice& device, const unsigned char* data,
                  unsigned int length) override;

private:
    DeviceSlot& slot(const SMDVDevice& device) const;

    LineWriter write_line_;
    std::map<const SMDVDevice*, DeviceSlot*> slots_;
};

}  // namespace monitor
