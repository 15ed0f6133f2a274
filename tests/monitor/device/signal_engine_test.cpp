// The signal engine driven by round scripts: each step makes a round's calls
// (host-owned signals are set at once), ends the round, and checks what was
// reported and what stands active afterwards.
#include "monitor/device/signal_engine.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace monitor {
namespace {

// One scripted call on the engine. The kind decides which fields count: Boolean and Now use value,
// code, name and text, while Analogue uses only name and reading besides the key. The helpers
// below fill it by position, so a change in field order must be made in them too.
struct Call {
    enum class Kind { Boolean, Analogue, Now } kind;
    std::string key;
    bool value;
    std::string code;
    std::string name;
    std::string text;
    float reading;
};

Call on(const char* key, const char* code, const char* name, const char* text) {
    return {Call::Kind::Boolean, key, true, code, name, text, 0};
}
// A clear carries texts as well, because the change reported for it shows those of the clearing
// call: "fire", active as E4, clears as "-fire|E1|Fire|clear".
Call off(const char* key, const char* code, const char* name, const char* text) {
    return {Call::Kind::Boolean, key, false, code, name, text, 0};
}
// The code stays empty, hence the "||" in expectations such as "+volt||Battery|22.5 below 23"; the
// last part there is worded by the engine, not by the script.
Call reading(const char* key, const char* name, float value) {
    return {Call::Kind::Analogue, key, false, "", name, "", value};
}
// The host's own link signal, set between rounds.
Call link(bool lost) {
    return {Call::Kind::Now, "host.link", lost, "H1", "Link", "down", 0};
}

// "+key|code|name|text" for a raise, "-..." for a clear.
std::string shown(const SignalChange& c) {
    std::string s = std::string(c.raised ? "+" : "-") + c.key + "|" + c.state.code + "|" +
                    c.state.name + "|" + c.state.text;
    // The suffix matches no expected string, so a change whose two flags differ fails the
    // comparison without a check of its own.
    if (c.raised != c.state.active) s += " (state disagrees)";
    return s;
}

// Keeps the order given, so comparing the result checks order as well as content.
std::vector<std::string> shown(const std::vector<SignalChange>& changes) {
    std::vector<std::string> out;
    for (const SignalChange& c : changes) out.push_back(shown(c));
    return out;
}

// The three expected lists are compared in full: an empty one asserts that nothing was reported or
// active, it does not skip the check.
struct Step {
    std::vector<Call> calls;
    std::vector<std::string> now;        // returned by set_now, in call order
    std::vector<std::string> committed;  // returned when the round ends
    std::vector<std::string> active;     // afterwards
};

// All steps of a script run on one engine, so each starts from the state the earlier ones left.
struct Script {
    const char* name;
    std::vector<Step> steps;
};

// GoogleTest prints a failing parameter through this, giving the script's name instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Script& s) {
    return os << s.name;
}

// Must stay defined above kScripts, which copies it during static initialization in order of
// definition.
const std::vector<std::string> kNone;

// "volt" and "tank" have thresholds; "rpm" has none.
std::map<std::string, Threshold> thresholds() {
    // 23.4 and 28.1 have no exact binary form. As floats they are about 23.3999996 and 28.1000004,
    // each just outside the same number held as a double, so a plain comparison in double would
    // raise on the bound itself. 23 and 29.5 are exact and do not show this.
    return {{"volt", {23.0, 29.5}}, {"tank", {23.4, 28.1}}};
}

const char* const kDoor = "+door|E1|Door|open";
const char* const kFan = "+fan|E2|Fan|stopped";
const char* const kLinkDown = "+host.link|H1|Link|down";

// Rounds build on each other. In the "volt" script 22.5 raises, 23 clears because the bounds are
// inclusive, 30 raises again, 31 reports no change but renews the active text, and 29.5 clears.
const Script kScripts[] = {
    {"first_round_raises_only_active_keys",
     {{{on("door", "E1", "Door", "open"), off("fan", "E2", "Fan", "stopped")},
       kNone,
       {kDoor},
       {kDoor}}}},
    {"changes_come_in_key_order",
     {{{on("zeta", "E3", "Z", "z"), on("alpha", "E1", "A", "a"), on("mid", "E2", "M", "m")},
       kNone,
       {"+alpha|E1|A|a", "+mid|E2|M|m", "+zeta|E3|Z|z"},
       {"+alpha|E1|A|a", "+mid|E2|M|m", "+zeta|E3|Z|z"}},
      {{off("zeta", "E3", "Z", "z"), off("alpha", "E1", "A", "a")},
       kNone,
       {"-alpha|E1|A|a", "-zeta|E3|Z|z"},
       {"+mid|E2|M|m"}}}},
    {"any_active_call_wins_and_brings_its_texts",
     {{{off("fire", "E1", "Fire 1", "clear 1"), on("fire", "E2", "Fire 2", "smoke 2"),
        off("fire", "E3", "Fire 3", "clear 3")},
       kNone,
       {"+fire|E2|Fire 2|smoke 2"},
       {"+fire|E2|Fire 2|smoke 2"}},
      // Still active through another entry: no change, the texts follow.
      {{on("fire", "E4", "Fire 4", "heat 4"), off("fire", "E1", "Fire 1", "clear 1")},
       kNone,
       kNone,
       {"+fire|E4|Fire 4|heat 4"}},
      {{off("fire", "E1", "Fire", "clear"), off("fire", "E1", "Fire", "clear")},
       kNone,
       {"-fire|E1|Fire|clear"},
       kNone}}},
    {"a_key_not_named_keeps_its_state",
     {{{on("door", "E1", "Door", "open"), on("fan", "E2", "Fan", "stopped")},
       kNone,
       {kDoor, kFan},
       {kDoor, kFan}},
      {{off("door", "E1", "Door", "open")}, kNone, {"-door|E1|Door|open"}, {kFan}},
      {{}, kNone, kNone, {kFan}},
      {{on("door", "E1", "Door", "open")}, kNone, {kDoor}, {kDoor, kFan}}}},
    {"analogue_raises_outside_and_clears_within_bounds",
     {{{reading("volt", "Battery", 22.5f)},
       kNone,
       {"+volt||Battery|22.5 below 23"},
       {"+volt||Battery|22.5 below 23"}},
      {{reading("volt", "Battery", 23.0f)}, kNone, {"-volt||Battery|23 within 23 to 29.5"}, kNone},
      {{reading("volt", "Battery", 30.0f)},
       kNone,
       {"+volt||Battery|30 above 29.5"},
       {"+volt||Battery|30 above 29.5"}},
      {{reading("volt", "Battery", 31.0f)}, kNone, kNone, {"+volt||Battery|31 above 29.5"}},
      {{reading("volt", "Battery", 29.5f)},
       kNone,
       {"-volt||Battery|29.5 within 23 to 29.5"},
       kNone}}},
    {"one_reading_out_of_bounds_in_a_round_is_enough",
     {{{reading("volt", "Battery", 27.0f), reading("volt", "Battery", 22.0f),
        reading("volt", "Battery", 28.0f)},
       kNone,
       {"+volt||Battery|22 below 23"},
       {"+volt||Battery|22 below 23"}}}},
    {"a_key_without_thresholds_never_alarms",
     {{{reading("rpm", "Speed", -1e9f), reading("rpm", "Speed", 1e9f)}, kNone, kNone, kNone},
      {{reading("rpm", "Speed", 0.0f), on("door", "E1", "Door", "open")},
       kNone,
       {kDoor},
       {kDoor}}}},
    // A reading equal to a configured decimal bound sits on it, not beyond it.
    {"a_reading_on_a_decimal_bound_is_within",
     {{{reading("tank", "Tank", 23.4f)}, kNone, kNone, kNone},
      {{reading("tank", "Tank", 28.1f)}, kNone, kNone, kNone},
      {{reading("tank", "Tank", 23.3f)},
       kNone,
       {"+tank||Tank|23.3 below 23.4"},
       {"+tank||Tank|23.3 below 23.4"}}}},
    {"set_now_reports_only_flips_and_shows_at_once",
     {{{link(true)}, {kLinkDown}, kNone, {kLinkDown}},
      {{link(true)}, kNone, kNone, {kLinkDown}},
      {{link(false)}, {"-host.link|H1|Link|down"}, kNone, kNone},
      {{link(false)}, kNone, kNone, kNone}}},
    {"set_now_leaves_the_round_in_progress_alone",
     {{{on("door", "E1", "Door", "open"), link(true), off("fan", "E2", "Fan", "stopped")},
       {kLinkDown},
       {kDoor},
       {kDoor, kLinkDown}},
      {{off("door", "E1", "Door", "open")}, kNone, {"-door|E1|Door|open"}, {kLinkDown}}}},
};

class SignalScript : public testing::TestWithParam<Script> {};

TEST_P(SignalScript, ReportsChangesAndActiveStateAfterEachRound) {
    SignalEngine engine(thresholds());
    int round = 0;
    for (const Step& step : GetParam().steps) {
        // Names the round, counted from 1, in each failure below; since the checks are EXPECT,
        // later rounds still run after one fails.
        SCOPED_TRACE("round " + std::to_string(++round));
        // Starts empty in each round, so a flip from an earlier step cannot satisfy this one.
        std::vector<std::string> now;
        for (const Call& c : step.calls) {
            switch (c.kind) {
                case Call::Kind::Boolean:
                    engine.boolean(c.key, c.code, c.name, c.text, c.value);
                    break;
                case Call::Kind::Analogue: engine.analogue(c.key, c.name, c.reading); break;
                case Call::Kind::Now:
                    // Yields a change only when the value flips: a second link(true) adds nothing
                    // to the list.
                    if (auto change = engine.set_now(c.key, {c.value, c.code, c.name, c.text}))
                        now.push_back(shown(*change));
                    break;
            }
        }
        EXPECT_EQ(now, step.now);
        // Runs once per step, even for a step without calls, which must end its round with no
        // change and keep "fan" active.
        EXPECT_EQ(shown(engine.commit()), step.committed);
        // Read after the commit, so it shows what the finished round left, along with signals set
        // at once.
        EXPECT_EQ(shown(engine.active()), step.active);
    }
}

INSTANTIATE_TEST_SUITE_P(Rounds, SignalScript, testing::ValuesIn(kScripts),
                         [](const testing::TestParamInfo<Script>& p) {
                             // The script name becomes part of the test name, so it must be unique
                             // and hold only letters, digits and underscores.
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace monitor
