/*
 * Turns fault rules written as text into FaultRule values and decides for each request which fault
 * it gets. The decision rests only on the plan and the counts passed in, so the caller must number
 * the requests. Rules are tried in the order they were added, after the mute limit.
 */
#include "simulator/fault_plan.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "simulator/parse_number.h"

namespace {

// Fault::None is left out, so "none:1" is refused like an unknown kind.
constexpr Fault kKinds[] = {Fault::Silent, Fault::Delay, Fault::Corrupt, Fault::Exception,
                            Fault::Stale};

}  // namespace

std::string_view fault_name(Fault fault) {
    switch (fault) {
        case Fault::None: return "none";
        case Fault::Silent: return "silent";
        case Fault::Delay: return "delay";
        case Fault::Corrupt: return "corrupt";
        case Fault::Exception: return "exception";
        case Fault::Stale: return "stale";
    }
    return "?";
}

FaultRule parse_fault_rule(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::size_t at = text.find('@');
    const std::string_view kind = text.substr(0, colon);
    for (Fault f : kKinds) {
        // Without a colon, kind is the whole text, so a bare "silent" would match; the npos test
        // keeps it from reaching the arithmetic on colon below.
        if (kind != fault_name(f) || colon == std::string_view::npos) continue;
        // For "corrupt:3@7", colon is 7 and at is 9, so one character, "3", is taken. Without '@'
        // the length is huge and substr clips it to the end of the text.
        const auto every =
            parse_unsigned(text.substr(colon + 1, at - std::min(at, colon + 1)), 1000000);
        // Zero is refused because fault_for divides by it; each break leads to the throw below.
        if (!every || *every == 0) break;
        FaultRule rule{f, static_cast<unsigned>(*every), std::nullopt};
        if (at != std::string_view::npos) {
            const auto start = parse_unsigned(text.substr(at + 1), 65535);
            if (!start) break;
            rule.start = static_cast<unsigned>(*start);
        }
        return rule;
    }
    throw std::invalid_argument("--fault " + std::string(text) +
                                ": expected KIND:EVERY or KIND:EVERY@START, KIND one of silent, "
                                "delay, corrupt, exception, EVERY a positive integer, START a "
                                "register number");
}

Fault FaultPlan::fault_for(const RequestNumber& request) const {
    // With a limit of 5, requests 1 to 5 still go through the rules and the sixth onwards is
    // silent.
    if (has_mute_ && request.overall > mute_after_) return Fault::Silent;
    for (const FaultRule& rule : rules_) {
        if (!rule.start && request.overall % rule.every == 0) return rule.kind;
        // An empty rule.start never equals a number, so only rules with a start get here.
        // "delay:2@7" hits the second, fourth and later even requests that start at register 7.
        if (rule.start == request.start && request.from_start % rule.every == 0) return rule.kind;
    }
    return Fault::None;
}
