#pragma once

#include <functional>
#include <optional>
#include <string>

#include "monitor/device/device_slot.h"

namespace monitor {

// The host's communication-loss signal of each device: raised when no round
// completed within the device's window (or at once, when its line goes down
// or its plug-in is disabled), cleared by a completed round. Every check is
// told to `changed` (the upstream link wants each one); `change` is set only
// where the signal's state changed.
class CommLossWatch {
public:
    using Changed = std::function<void(DeviceSlot& slot, bool lost, const std::string& reason,
                                       const std::optional<SignalChange>& change)>;

    explicit CommLossWatch(Changed changed) : changed_(std::move(changed)) {}

    // Starts the device's window from now.
    void arm(DeviceSlot& slot);
    void completed(DeviceSlot& slot);
    void lost(DeviceSlot& slot, const std::string& reason) { set(slot, true, reason); }
    void stop(DeviceSlot& slot) { slot.watch.timer.cancel(); }

private:
    void set(DeviceSlot& slot, bool lost, const std::string& reason);

    Changed changed_;
};

}  // namespace monitor
