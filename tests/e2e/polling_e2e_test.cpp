// The host polls the simulated controller over a pty pair, or through its
// Modbus TCP server; host and simulator run as separate programs, the
// simulator framing with libmodbus. Both wires give the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "drivers/varnok/register_map.h"
#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/expected_record.h"

namespace {

using namespace std::chrono_literals;

enum class Wire { Serial, ModbusTcp };

std::string wire_name(const testing::TestParamInfo<Wire>& wire) {
    return wire.param == Wire::Serial ? "Serial" : "ModbusTcp";
}

void start_simulator(e2e::Rig& rig, Wire wire, const std::string& scenario,
                     const std::vector<std::string>& extra = {}) {
    if (wire == Wire::Serial) {
        rig.start_simulator(scenario, extra);
    } else {
        rig.start_modbus_tcp_simulator(scenario, extra);
    }
}

class PollingOverEachWire : public testing::TestWithParam<Wire> {};

TEST_P(PollingOverEachWire, ValuesAndPublishedRecordMatchTheScenario) {
    e2e::Rig rig;
    start_simulator(rig, GetParam(), e2e::scenario_path("steady.json"));
    e2e::HostSettings settings;
    settings.show = e2e::all_value_keys();
    const e2e::HostRun run =
        rig.run_host({"--config", rig.write_config(settings), "--rounds", "3"}, 20s);
    ASSERT_EQ(run.exit_code, 0);

    std::vector<unsigned char> expected = expected_record(e2e::scenario_path("steady.json"));
    const unsigned data_id = settings.data_id;
    std::memcpy(expected.data() + offsetof(Varnok_Data_t, data_id), &data_id, sizeof data_id);

    const auto rounds = run.of_type("round");
    ASSERT_EQ(rounds.size(), 3U);
    for (const Json::Value& round : rounds) {
        ASSERT_EQ(round["outcome"].asString(), "completed");
        const auto record = e2e::from_hex(round["record"].asString());
        ASSERT_EQ(record.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + kUpdateTime, record.begin()))
            << "the published record differs from the scenario's";
        EXPECT_TRUE(round["refused"].empty()) << round["refused"].toStyledString();
        for (const RegisterField& f : kRegisterMap) {
            if (f.key.empty()) continue;
            SCOPED_TRACE(std::string(f.key));
            EXPECT_EQ(round["values"][std::string(f.key)].asFloat(),
                      field_value(f, expected.data()));
        }
        // And in the scenario's own units, apart from any shared encoding.
        const Json::Value& values = round["values"];
        EXPECT_EQ(values["l1_n"].asFloat(), 231.0F);
        EXPECT_EQ(values["rpm"].asFloat(), 1500.0F);
        EXPECT_EQ(values["battery_voltage"].asFloat(), 27.4F);
        EXPECT_EQ(values["oil_presure"].asFloat(), 4.2F);
        EXPECT_EQ(values["run_hours"].asFloat(), 1234.0F);  // tenths dropped by the driver
        EXPECT_EQ(values["num_starts"].asFloat(), 321.0F);
        EXPECT_EQ(values["controllerMode"].asFloat(), 2.0F);
    }
}

// A scenario whose phase changes every signal source: the genset stops, the
// active shutdown entry goes inactive, a breaker entry becomes active.
constexpr const char* kAlarmScenario = R"({
  "fields": {"bin_outputs": 64, "bin_inputs": 16, "controllerMode": 2, "battery_voltage": 27.0},
  "alarms": ["!SD Emergency stop", "BOC Mains fail", "Wrn Fuel low"],
  "phases": [{"after_rounds": 2,
              "fields": {"bin_outputs": 0, "bin_inputs": 0, "controllerMode": 1, "battery_voltage": 22.0},
              "alarms": ["SD Emergency stop", "!BOC Mains fail", "!Wrn Fuel low"]}]
})";

TEST(PollingE2e, AlarmRaisesAndClearsFollowTheScenario) {
    e2e::Rig rig;
    rig.start_simulator(rig.write_file("alarms.json", kAlarmScenario));
    const e2e::HostRun run = rig.run_host({"--config", rig.write_config({}), "--rounds", "4"}, 20s);
    ASSERT_EQ(run.exit_code, 0);

    struct Change {
        std::size_t round;  // signals are printed before the round they end
        const char* change;
        const char* key;
        const char* code;
        const char* name;
        const char* text;
    };
    const Change expected[] = {
        {1, "raise", "alarmList_sd", "05024", "其他告警", "停机"},
        {1, "raise", "zet40_0", "05009", "油机启动", "油机启动"},
        {1, "raise", "zet40_4", "05013", "高温告警", "高温告警"},
        {3, "raise", "ZET40_battery", "", "电池电压", "22 below 24"},
        {3, "raise", "alarmList_boc", "05024", "其他告警", "断路器断开,冷却停机"},
        {3, "raise", "alarmList_other", "05024", "其他告警", "其他故障告警"},
        {3, "clear", "alarmList_sd", "05024", "其他告警", "停机"},
        {3, "clear", "zet40_0", "05009", "油机启动", "油机启动"},
        {3, "raise", "zet40_1", "05023", "手动控制状态", "手动控制状态"},
        {3, "clear", "zet40_4", "05013", "高温告警", "高温告警"},
    };
    // In key order within a round, as the host's engine commits them.
    std::vector<std::string> seen;
    std::size_t round = 1;
    for (const Json::Value& line : run.lines) {
        if (line["type"] == "round") ++round;
        if (line["type"] != "signal") continue;
        seen.push_back(std::to_string(round) + " " + line["change"].asString() + " " +
                       line["key"].asString() + " " + line["code"].asString() + " " +
                       line["name"].asString() + " " + line["text"].asString());
    }
    std::vector<std::string> wanted;
    for (const Change& c : expected) {
        wanted.push_back(std::to_string(c.round) + " " + c.change + " " + c.key + " " + c.code +
                         " " + c.name + " " + c.text);
    }
    EXPECT_EQ(seen, wanted);
}

// Steady rounds take 7 requests (4 blocks, 3 alarm texts); a fault every 10th
// request lands on different steps of different rounds.
TEST_P(PollingOverEachWire, EachFaultBreaksOneRoundAndTheNextPollRecovers) {
    const struct {
        const char* fault;
        const char* delay_ms;
        const char* outcome;
        const char* counter;
    } cases[] = {
        {"silent:10", nullptr, "timeout", "timeouts"},
        {"corrupt:10", nullptr, "frame error", "frame_errors"},
        {"exception:10", nullptr, "exception reply", "exceptions"},
        // A reply that comes after the timeout must not be taken for the
        // answer to the next request (it would break that round as well).
        {"delay:10", "2200", "timeout", "timeouts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        e2e::Rig rig;
        std::vector<std::string> faults{"--fault", c.fault};
        if (c.delay_ms != nullptr) faults.insert(faults.end(), {"--delay-ms", c.delay_ms});
        start_simulator(rig, GetParam(), e2e::scenario_path("steady.json"), faults);
        const e2e::HostRun run =
            rig.run_host({"--config", rig.write_config({}), "--rounds", "5"}, 30s);
        ASSERT_EQ(run.exit_code, 0);

        const auto rounds = run.of_type("round");
        unsigned broken = 0;
        for (std::size_t i = 0; i < rounds.size(); ++i) {
            const std::string outcome = rounds[i]["outcome"].asString();
            if (outcome == "completed") continue;
            ++broken;
            EXPECT_EQ(outcome, c.outcome);
            ASSERT_LT(i + 1, rounds.size()) << "the run ended on a broken round";
            EXPECT_EQ(rounds[i + 1]["outcome"].asString(), "completed") << "round " << i + 2;
        }
        EXPECT_GE(broken, 2U);
        const Json::Value& stats = rounds.back()["stats"];
        EXPECT_EQ(stats["completed"].asUInt(), 5U);
        EXPECT_EQ(stats["broken"].asUInt(), broken);
        EXPECT_EQ(stats[c.counter].asUInt(), broken);
        // Over Modbus TCP the late replies come framed, and are dropped as such.
        const unsigned unmatched = rounds.back()["line"]["unmatched_replies"].asUInt();
        if (GetParam() == Wire::ModbusTcp && c.delay_ms != nullptr) {
            EXPECT_GE(unmatched, broken - 1) << "late replies not counted";
        } else {
            EXPECT_EQ(unmatched, 0U);
        }
        std::printf("%s: %u rounds completed, %u broken\n", c.fault, stats["completed"].asUInt(),
                    broken);
    }
}

INSTANTIATE_TEST_SUITE_P(Wires, PollingOverEachWire, testing::Values(Wire::Serial, Wire::ModbusTcp),
                         wire_name);

}  // namespace
