#include "simulator/fault_plan.h"

#include "simulator/parse_number.h"

#include <stdexcept>
#include <string>

namespace {

constexpr Fault kKinds[] = {Fault::Silent, Fault::Delay, Fault::Corrupt, Fault::Exception};

}  // namespace

std::string_view fault_name(Fault fault) {
    switch (fault) {
        case Fault::None: return "none";
        case Fault::Silent: return "silent";
        case Fault::Delay: return "delay";
        case Fault::Corrupt: return "corrupt";
        case Fault::Exception: return "exception";
    }
    return "?";
}

FaultRule parse_fault_rule(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::string_view kind = text.substr(0, colon);
    for (Fault f : kKinds) {
        if (kind != fault_name(f) || colon == std::string_view::npos) continue;
        const auto every = parse_unsigned(text.substr(colon + 1), 1000000);
        if (!every || *every == 0) break;
        return {f, static_cast<unsigned>(*every)};
    }
    throw std::invalid_argument("--fault " + std::string(text) +
                                ": expected KIND:EVERY, KIND one of silent, delay, corrupt, "
                                "exception, EVERY a positive integer");
}

Fault FaultPlan::fault_for(unsigned request_number) const {
    if (has_mute_ && request_number > mute_after_) return Fault::Silent;
    for (const FaultRule& rule : rules_) {
        if (request_number % rule.every == 0) return rule.kind;
    }
    return Fault::None;
}
