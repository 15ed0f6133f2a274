#pragma once

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

enum class Fault { None, Silent, Delay, Corrupt, Exception, Stale };

struct FaultRule {
    Fault kind;
    unsigned every;  // requests EVERY, 2*EVERY, ... (1-based)
    // Set: only requests reading from this register count, and only they get it.
    std::optional<unsigned> start;
};

// "KIND:EVERY" or "KIND:EVERY@START", e.g. "corrupt:3", "delay:1@7". Throws
// std::invalid_argument.
FaultRule parse_fault_rule(std::string_view text);
std::string_view fault_name(Fault fault);

// Where a request stands among those to its address: its number overall and
// among the requests reading from the same first register (both 1-based).
struct RequestNumber {
    unsigned overall;
    unsigned start;
    unsigned from_start;
};

// Which fault, if any, a request gets. The first matching rule wins; past the
// mute limit every request goes unanswered.
class FaultPlan {
public:
    void add(FaultRule rule) { rules_.push_back(rule); }
    void mute_after(unsigned answered) {
        mute_after_ = answered;
        has_mute_ = true;
    }
    Fault fault_for(const RequestNumber& request) const;
    bool uses(Fault kind) const {
        return std::any_of(rules_.begin(), rules_.end(),
                           [kind](const FaultRule& rule) { return rule.kind == kind; });
    }

private:
    std::vector<FaultRule> rules_;
    unsigned mute_after_ = 0;
    bool has_mute_ = false;
};
