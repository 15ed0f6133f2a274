#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "simulator/field_encoding.h"
#include "simulator/scenario.h"

namespace {

std::string alarm_text(RegisterImage& image, unsigned entry) {
    char slot[kAlarmSlotSize] = {};
    std::memcpy(slot, image.from(alarm_entry_register(entry)), kAlarmTextSize);
    return slot;
}

std::uint16_t reg_of(RegisterImage& image, const char* field) {
    return image.get(find_field_name(field)->reg);
}

TEST(Scenario, RejectsBadFilesNamingFileAndCulprit) {
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"fields": {"l1_nn": 1}})", "unknown field \"l1_nn\" in top level"},
        {R"({"fields": {"l1_n": 1})", "not valid JSON"},
        {R"({"colour": 1})", "unknown key \"colour\""},
        {R"({"fields": {"l1_n": "high"}})", "field \"l1_n\" is not a number"},
        {R"({"fields": {"l1_n": 70000}})", "l1_n"},
        {R"({"alarms": ["123456789012345678901234567890123456789012345678901"]})", "longer than 50"},
        {R"({"raw": {"81": 1}})", "raw register \"81\" is not a served register"},
        {R"({"raw": {"7": 65536}})", "raw register \"7\""},
        {R"({"slave": 0})", "slave"},
        {R"({"phases": [{"fields": {}}]})", "phase 1 has no \"after_rounds\""},
        // A value in a later phase fails at load, not when the phase comes.
        {R"({"phases": [{"after_rounds": 1, "fields": {"rpm": -5}}]})", "rpm"},
        {R"({"phases": [{"after_rounds": 4}, {"after_rounds": 2}]})", "phase 2: after_rounds goes back"},
    };
    for (const auto& c : cases) {
        try {
            parse_scenario(c.json, "bad.json");
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const ScenarioError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("bad.json: ", 0), 0U) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
    EXPECT_THROW(load_scenario(SCENARIO_DIR "/no-such-file.json"), ScenarioError);
}

TEST(Scenario, BundledScenariosLoad) {
    for (const char* name : {"steady.json", "mains-failure.json"}) {
        EXPECT_NO_THROW(load_scenario(std::string(SCENARIO_DIR "/") + name)) << name;
    }
}

// Phases switch only when a round starts, merge onto the state before them,
// and within a layer raw overrides come last.
TEST(ScenarioPlayer, AppliesPhasesAtRoundStarts) {
    ScenarioPlayer player(parse_scenario(R"({
        "fields": {"rpm": 0, "battery_voltage": 27.4},
        "alarms": ["A", "B"],
        "raw": {"79": 30},
        "phases": [
          {"after_rounds": 2, "fields": {"rpm": 1500}, "alarm_count": 20},
          {"after_rounds": 3, "alarms": ["C"], "raw": {"6353": 261}}
        ]})", "phases.json"));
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
        EXPECT_EQ(alarm_text(image, 1), expected.entry1);
        EXPECT_EQ(reg_of(image, "battery_voltage"), 274);
        EXPECT_EQ(reg_of(image, "reg_79"), 30);
    }
}

}  // namespace
