#pragma once

#include <string>
#include <vector>

#include "refhost/device_slot.h"
#include "refhost/line_poller.h"
#include "refhost/signal_engine.h"

namespace refhost {

// What the host tells people (or machines, one JSON object per line) at the
// end of each round: the changes of signal state, the round with its values,
// active alarms and line health, and a report line when the device asked.
class RoundPrinter {
public:
    explicit RoundPrinter(bool json) : json_(json) {}

    void round(const DeviceSlot& slot, Outcome outcome,
               const std::vector<SignalChange>& changes) const;

private:
    void emit(const std::string& line) const;

    bool json_;
};

}  // namespace refhost
