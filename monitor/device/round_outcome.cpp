/*
 * Gives each way a round can end a fixed text; the pointers are to string literals, so callers
 * never free them.
 */
#include "monitor/device/round_outcome.h"

namespace monitor {

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Completed: return "completed";
        case Outcome::Restored: return "restored";
        case Outcome::Timeout: return "timeout";
        case Outcome::FrameError: return "frame error";
        case Outcome::ExceptionReply: return "exception reply";
        case Outcome::Ignored: return "reply ignored";
        case Outcome::LateReply: return "late reply";
        case Outcome::WriteStall: return "write stalled";
        case Outcome::LineDown: return "line down";
        case Outcome::PluginFault: return "plug-in fault";
    }
    // Reached only by a value outside the enumerators, as the switch has a case for each.
    return "?";
}

}  // namespace monitor
