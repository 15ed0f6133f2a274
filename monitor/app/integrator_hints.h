#pragma once

#include "monitor/base/message_sink.h"
#include "monitor/device/device_slot.h"
#include "monitor/device/round_outcome.h"

namespace monitor {

// Warnings, once each per device, for what a site integrator most likely got
// wrong: an address that never answers, replies that come from another
// address. (Keys in the configuration are checked before the start.)
class IntegratorHints {
public:
    explicit IntegratorHints(MessageSink say) : say_(std::move(say)) {}

    void round_ended(DeviceSlot& slot, Outcome outcome);

private:
    MessageSink say_;
};

}  // namespace monitor
