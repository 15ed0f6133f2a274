#pragma once

#include <string>
#include <vector>

#include "monitor/base/message_sink.h"
#include "monitor/device/device_slot.h"
#include "monitor/line/line_poller.h"
#include "monitor/device/signal_engine.h"
#include "monitor/base/time_text.h"

namespace monitor {

// What the host tells people (or machines, one JSON object per line) at the
// end of each round: the changes of signal state, the round with its values,
// active alarms and line health, and whether the device asked to report it.
// Each line goes to `out` (standard output in the program, through its
// OutputChannel, so that a slow reader never holds the loop). An empty `out`
// (standard output is the null device: nobody reads it) makes no line at
// all, text or JSON: formatting them was a tenth of the host's round.
class RoundPrinter {
public:
    RoundPrinter(bool json, MessageSink out) : json_(json), out_(std::move(out)) {}

    // The round with the shown values its device last decoded.
    void round(const DeviceSlot& slot, Outcome outcome, const std::vector<SignalChange>& changes) const;
    // A signal the host itself raises or clears between rounds, with why.
    void host_signal(const DeviceSlot& slot, const SignalChange& change,
                     const std::string& reason) const;
    void line_state(const std::string& line, const std::string& port, const char* state,
                    const std::string& why) const;
    // The upstream link went up or down; a JSON line only (standard error has its own).
    void link_state(const std::string& broker, const char* state, const std::string& why) const;

private:
    void signal(const DeviceSlot& slot, const std::string& time, const SignalChange& change,
                const std::string& reason) const;
    void emit(const std::string& line) const;

    bool json_;
    MessageSink out_;
    mutable TimeText time_text_;
};

}  // namespace monitor
