#pragma once

#include "monitor/base/message_sink.h"
#include "monitor/device/device_slot.h"
#include "monitor/device/round_outcome.h"

namespace monitor {

class LinePoller;

// Warnings, once each per device, for what a site integrator most likely got
// wrong: an address that never answers, replies that come from another
// address; and once per line, a line given more devices than their
// intervals leave time for. (Keys in the configuration are checked before
// the start.)
class IntegratorHints {
public:
    explicit IntegratorHints(MessageSink say) : say_(std::move(say)) {}

    void round_ended(DeviceSlot& slot, Outcome outcome);
    void line_overloaded(const LinePoller& line);

private:
    MessageSink say_;
};

}  // namespace monitor
