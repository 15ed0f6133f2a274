#pragma once

namespace monitor {

// How a device's round ended.
enum class Outcome {
    Completed,
    Restored,  // completed from the cache at start, not polled
    Timeout,
    FrameError,
    ExceptionReply,
    Ignored,
    LateReply,   // bytes outside the reply window: the round's data cannot be trusted
    WriteStall,  // the line did not take the request within the deadline
    LineDown,
    PluginFault,
};
const char* outcome_name(Outcome outcome);

// The round left a whole record behind: polled to the end, or restored.
inline bool whole_round(Outcome outcome) {
    return outcome == Outcome::Completed || outcome == Outcome::Restored;
}

}  // namespace monitor
