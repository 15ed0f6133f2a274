/*
 * Drives the scenario loader and player from outside: JSON goes in, and either an error text or
 * the raw registers of a served image come out. Parsing gives a scenario, a player built from it
 * owns the image, and start_round() moves that image forward one round, so the tests step first
 * and read afterwards. The bundled files are compared with a table by fixed register number, while
 * the tests with inline JSON mostly find registers by field name. Checks are non-fatal
 * expectations, so one run can report several mismatches.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulator/field_encoding.h"
#include "simulator/scenario.h"

namespace {

// The zeroed buffer ends the string: a text shorter than kAlarmTextSize stops at its first zero
// byte, and an entry that holds no text comes back as "". A text of full length relies on
// kAlarmSlotSize being larger than kAlarmTextSize.
std::string alarm_text(RegisterImage& image, unsigned entry) {
    char slot[kAlarmSlotSize] = {};
    std::memcpy(slot, image.from(alarm_entry_register(entry)), kAlarmTextSize);
    return slot;
}

// The name must be one that find_field_name knows, because its result is dereferenced at once. One
// 16-bit register is read, so this suits fields that fit in a single register.
std::uint16_t reg_of(RegisterImage& image, const char* field) {
    return image.get(find_field_name(field)->reg);
}

// The whole reason, after the file's name.
TEST(Scenario, RejectsBadFilesNamingFileAndCulprit) {
    // Messages are compared whole, so wording, number format and line breaks all count. Several
    // inputs sit just past a limit: the alarm text has 51 characters against 50, and raw value
    // 65536 is one above 65535. In the unclosed object the text is 22 characters long, so the
    // parser reports column 23, just after its end.
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"fields": {"l1_nn": 1}})", "unknown field \"l1_nn\" in top level"},
        {R"({"fields": {"l1_n": 1})",
         "not valid JSON: * Line 1, Column 23\n  Missing ',' or '}' in object declaration\n"},
        {R"({"colour": 1})", "unknown key \"colour\" in top level"},
        {R"({"fields": {"l1_n": "high"}})", "field \"l1_n\" is not a number"},
        {R"({"fields": {"l1_n": 70000}})", "l1_n: 70000.000000 does not fit register 7"},
        {R"({"alarms": ["123456789012345678901234567890123456789012345678901"]})",
         "alarm text longer than 50 bytes: "
         "\"123456789012345678901234567890123456789012345678901\""},
        {R"({"raw": {"81": 1}})", "top level raw register \"81\" is not a served register"},
        {R"({"raw": {"7": 65536}})",
         "top level raw register \"7\" must be an integer from 0 to 65535"},
        {R"({"slave": 0})", "slave must be an integer from 1 to 247"},
        {R"({"phases": [{"fields": {}}]})", "phase 1 has no \"after_rounds\""},
        // A value in a later phase fails at load, not when the phase comes.
        {R"({"phases": [{"after_rounds": 1, "fields": {"rpm": -5}}]})",
         "rpm: -5.000000 does not fit register 19"},
        {R"({"phases": [{"after_rounds": 4}, {"after_rounds": 2}]})",
         "phase 2: after_rounds goes back in time"},
        {R"({"moving": {"l1_n": {"noise": 2}}})",
         "moving field \"l1_n\" has no start value in \"fields\""},
        {R"({"fields": {"l1_n": 5}, "moving": {"l1_n": {"wobble": 2}}})",
         "unknown key \"wobble\" in moving field \"l1_n\""},
        // The noise's low end would go below what the register holds.
        {R"({"fields": {"l1_n": 1}, "moving": {"l1_n": {"noise": 2}}})",
         "l1_n: -1.000000 does not fit register 7"},
    };
    // ADD_FAILURE records the failure and carries on, so an accepted bad input doesn't hide the
    // cases after it. Only ScenarioError is caught; an exception of another type leaves the loop
    // and fails the test.
    for (const auto& c : cases) {
        try {
            parse_scenario(c.json, "bad.json");
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const ScenarioError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("bad.json: ") + c.message) << c.json;
        }
    }
    // SCENARIO_DIR has to be a string literal macro, since it is joined to the file name by
    // literal concatenation here and in the expected message.
    try {
        load_scenario(SCENARIO_DIR "/no-such-file.json");
        ADD_FAILURE() << "a missing file was read";
    } catch (const ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()), SCENARIO_DIR "/no-such-file.json: cannot be read");
    }
}

// What each bundled scenario serves, written out by hand from its file:
// registers by number (the register map's, not looked up through it) with
// their raw values, and the alarm texts, at a round of each layer.
struct RegisterValue {
    const char* field;  // for the reader and the message
    unsigned reg;
    // The integer as the register holds it, after scaling: 27.4 in tenths is 274. A value wider
    // than 16 bits takes two rows, high word first: 1234567 is 18 x 65536 + 54919.
    std::uint16_t value;
};

struct BundledRound {
    // Must not fall from one row to the next within a scenario: a single player walks the rows and
    // can't go back, so an earlier round would be compared with a later state.
    unsigned round;
    std::vector<RegisterValue> registers;
    std::vector<std::string> alarms;  // entries 0 up; the alarm count register equals their count
};

struct BundledScenario {
    const char* file;
    int slave;
    // A phase is first served in the round after this number: with 3, round 3 still shows the old
    // state and round 4 the new one.
    std::vector<unsigned> after_rounds;  // of its phases
    std::vector<BundledRound> rounds;
};

// Rounds are chosen at the edges of the layers. For mains-failure.json, phases after 3, 6 and 9
// rounds first show in rounds 4, 7 and 10, and round 3 pins the last state before the switch. For
// running.json, round 101 is 100 steps after the start values of round 1, so genset_kwh goes from
// 1234567 to 1234667 and its low word from 54919 to 55019, with the high word still 18.
const BundledScenario kBundled[] = {
    {"steady.json",
     1,
     {},
     {{1,
       {{"l1_n", 7, 231},
        {"l1_i", 15, 112},
        {"rpm", 19, 1500},
        {"reg_20 (50.1, tenths)", 20, 501},
        {"reg_34 (85, hundredths)", 34, 8500},
        {"mains_l1_n", 47, 0},
        {"battery_voltage (27.4, tenths)", 57, 274},
        {"oil_presure (4.2, tenths)", 60, 42},
        {"engine_temp", 61, 82},
        {"breaker_state", 80, 1},
        {"controllerMode", 3156, 2},
        {"run_hours (1234.5, tenths) high", 3000, 0},
        {"run_hours (1234.5, tenths) low", 3001, 12345},
        {"genset_kwh (1234567) high", 3005, 18},
        {"genset_kwh (1234567) low", 3006, 54919},
        {"shutdowns (70000) high", 3011, 1},
        {"shutdowns (70000) low", 3012, 4464}},
       {"!SD Emergency stop", "BOC Mains fail", "Wrn Battery voltage low"}}}},
    // Noise is not written out: the counters tick exactly and the rest is steady.json's.
    {"running.json",
     1,
     {},
     {{1,
       {{"genset_kwh (1234567) high", 3005, 18},
        {"genset_kwh (1234567) low", 3006, 54919},
        {"engine_temp", 61, 82},
        {"controllerMode", 3156, 2},
        {"breaker_state", 80, 1}},
       {"!SD Emergency stop", "BOC Mains fail", "Wrn Battery voltage low"}},
      {101,
       {{"genset_kwh (1234667) low", 3006, 55019}, {"engine_temp (82 + 100 x 0.02)", 61, 84}},
       {"!SD Emergency stop", "BOC Mains fail", "Wrn Battery voltage low"}}}},
    {"mains-failure.json",
     1,
     {3, 6, 9},
     {{1,
       {{"mains_l1_n", 47, 231},
        {"mains_freq (50, tenths)", 54, 500},
        {"l1_n", 7, 0},
        {"rpm", 19, 0},
        {"battery_voltage (27.6, tenths)", 57, 276},
        {"engine_temp", 61, 35},
        {"controllerMode", 3156, 2},
        {"num_starts", 3004, 320},
        {"genset_kwh (1234000) high", 3005, 18},
        {"genset_kwh (1234000) low", 3006, 54352}},
       {}},
      {3, {{"mains_l1_n", 47, 231}, {"rpm", 19, 0}}, {}},
      {4,
       {{"mains_l1_n", 47, 0},
        {"mains_freq", 54, 0},
        {"rpm", 19, 450},
        {"battery_voltage (22.8, tenths)", 57, 228},
        {"dplus (8.5, tenths)", 59, 85},
        {"oil_presure (1.1, tenths)", 60, 11},
        {"bin_outputs", 69, 64},
        {"num_starts", 3004, 321}},
       {"!Wrn Battery voltage low", "BOC Mains fail"}},
      {7,
       {{"l1_n", 7, 230},
        {"rpm", 19, 1500},
        {"battery_voltage (27.9, tenths)", 57, 279},
        {"engine_temp", 61, 62},
        {"breaker_state", 80, 0},
        {"mains_l1_n", 47, 0}},
       {"!Wrn Battery voltage low", "BOC Mains fail"}},
      {10,
       {{"breaker_state", 80, 1},
        {"l1_i", 15, 112},
        {"engine_temp", 61, 81},
        {"rpm", 19, 1500},
        {"num_starts", 3004, 321}},
       {"Wrn Battery voltage low", "BOC Mains fail"}}}},
};

TEST(Scenario, BundledScenariosServeTheirValues) {
    // Every file in the folder has its row, so a new one cannot go unchecked.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(SCENARIO_DIR)) {
        if (entry.path().extension() == ".json") files.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so both lists are sorted before they are compared.
    std::sort(files.begin(), files.end());
    std::vector<std::string> listed;
    for (const BundledScenario& s : kBundled) listed.emplace_back(s.file);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(files, listed) << "simulator/scenarios/ against the table";

    for (const BundledScenario& expected : kBundled) {
        SCOPED_TRACE(expected.file);
        const Scenario scenario = load_scenario(std::string(SCENARIO_DIR "/") + expected.file);
        EXPECT_EQ(scenario.slave, expected.slave);
        std::vector<unsigned> after_rounds;
        // Layer 0 is the top level of the file and has no row in the table; the phases start at
        // index 1.
        for (std::size_t i = 1; i < scenario.layers.size(); ++i)
            after_rounds.push_back(scenario.layers[i].after_rounds);
        EXPECT_EQ(after_rounds, expected.after_rounds);

        ScenarioPlayer player(scenario);
        // Taken once and read after each later round, which relies on the player updating this
        // same image in place.
        RegisterImage& image = player.image();
        for (const BundledRound& round : expected.rounds) {
            while (player.rounds() < round.round) player.start_round();
            SCOPED_TRACE("round " + std::to_string(round.round));
            for (const RegisterValue& r : round.registers) {
                // The lookup uses the number alone; the field text only labels the message, so a
                // wrong label can't make a check pass or fail.
                EXPECT_EQ(image.get(r.reg), r.value) << r.field << ", register " << r.reg;
            }
            EXPECT_EQ(static_cast<std::size_t>(image.get(6353)), round.alarms.size())
                << "alarm_count, register 6353";
            // Walks the expected texts, not the served count, so they are still compared when the
            // count register is wrong.
            for (unsigned entry = 0; entry < round.alarms.size(); ++entry) {
                EXPECT_EQ(alarm_text(image, entry), round.alarms[entry]) << "alarm entry " << entry;
            }
        }
    }
}

// Phases switch only when a round starts, merge onto the state before them,
// and within a layer raw overrides come last.
TEST(ScenarioPlayer, AppliesPhasesAtRoundStarts) {
    // Each phase sets one value in two ways to show which wins. Two alarms give a count of 2, yet
    // the first phase's alarm_count makes it 20 while the texts stay. In the second phase the list
    // ["C"] alone would mean 1, but the raw override of register 6353 leaves 261.
    ScenarioPlayer player(parse_scenario(R"({
        "fields": {"rpm": 0, "battery_voltage": 27.4},
        "alarms": ["A", "B"],
        "raw": {"79": 30},
        "phases": [
          {"after_rounds": 2, "fields": {"rpm": 1500}, "alarm_count": 20},
          {"after_rounds": 3, "alarms": ["C"], "raw": {"6353": 261}}
        ]})", "phases.json"));
    // Row n is the state after the nth start_round(). The phase after 2 rounds therefore appears
    // in the third row and the one after 3 in the fourth; the fifth shows that the last phase
    // stays in force.
    const struct {
        std::uint16_t rpm, alarm_count_register;
        const char *entry0, *entry1;
    } rounds[] = {
        {0, 2, "A", "B"},
        {0, 2, "A", "B"},
        {1500, 20, "A", "B"},
        {1500, 261, "C", ""},
        {1500, 261, "C", ""},
    };
    RegisterImage& image = player.image();
    for (const auto& expected : rounds) {
        player.start_round();
        SCOPED_TRACE("round " + std::to_string(player.rounds()));
        EXPECT_EQ(reg_of(image, "rpm"), expected.rpm);
        EXPECT_EQ(reg_of(image, "alarm_count"), expected.alarm_count_register);
        EXPECT_EQ(alarm_text(image, 0), expected.entry0);
        // Empty from round 4 on: a phase's alarm list replaces the earlier list as a whole, so "B"
        // must not linger behind the shorter one.
        EXPECT_EQ(alarm_text(image, 1), expected.entry1);
        // No phase mentions this field or register 79, so their steady values show that a phase
        // keeps what it doesn't set.
        EXPECT_EQ(reg_of(image, "battery_voltage"), 274);
        EXPECT_EQ(reg_of(image, "reg_79"), 30);
    }
}

// Moving fields change every round within their noise, the same way at
// every run, and drifts and counters go on by their step from the start value.
TEST(ScenarioPlayer, MovingFieldsMoveEveryRound) {
    const Scenario scenario = parse_scenario(R"({
        "fields": {"l1_n": 230, "genset_kwh": 1000},
        "moving": {"l1_n": {"noise": 2}, "genset_kwh": {"per_round": 1}}})", "moving.json");
    // Both players are stepped in turn from one scenario, so the noise must not depend on a random
    // source they share or on the time of the run.
    ScenarioPlayer player(scenario);
    ScenarioPlayer again(scenario);
    unsigned changed = 0;
    std::uint16_t before = 0;
    for (unsigned round = 1; round <= 50; ++round) {
        player.start_round();
        again.start_round();
        SCOPED_TRACE("round " + std::to_string(round));
        const std::uint16_t l1_n = reg_of(player.image(), "l1_n");
        EXPECT_GE(l1_n, 228);
        EXPECT_LE(l1_n, 232);
        EXPECT_EQ(l1_n, reg_of(again.image(), "l1_n")) << "another run, other values";
        // Round 1 has no predecessor, and comparing it with the initial 0 would count a change
        // that never happened.
        if (round > 1 && l1_n != before) ++changed;
        before = l1_n;
        // Round 1 serves the start value itself, hence the - 1: round 50 gives 1049. That still
        // fits the low word, so the high word needs no check.
        EXPECT_EQ(player.image().get(3006), 1000 + round - 1) << "genset_kwh low word";
    }
    // Of 49 comparisons up to 19 may be repeats, because noise can land on the same whole number
    // twice running.
    EXPECT_GE(changed, 30U) << "noise that hardly moves";
}

}  // namespace
