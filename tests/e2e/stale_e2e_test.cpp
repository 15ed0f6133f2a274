// The driver ages its data by the wall clock with a fixed 60 s limit, so this
// test waits over a minute: the only honest way to see it end to end. Once
// the host counts the silent controller lost (10 s and a poll interval), it
// probes it 1, 2, 4, 8, 16 and 32 s apart: the first round past 60 s comes
// about 74 s after the last completed one.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <thread>

#include "tests/e2e/e2e_rig.h"

namespace {

using namespace std::chrono_literals;

boost::posix_time::ptime at(const Json::Value& line) {
    return boost::posix_time::time_from_string(line["time"].asString());
}

TEST(StaleE2e, ValuesAreRefusedOnceTheLastRoundIsOverSixtySecondsOld) {
    e2e::Rig rig;
    // Steady rounds take 7 requests: one round, then silence.
    rig.start_simulator(e2e::scenario_path("steady.json"), {"--mute-after", "7"});
    e2e::HostSettings settings;
    settings.poll_ms = 1000;
    settings.timeout_ms = 200;
    settings.show = {"l1_n", "rpm"};
    auto host = rig.start_host({"--config", rig.write_config(settings)});

    std::vector<Json::Value> rounds;
    const auto deadline = std::chrono::steady_clock::now() + 100s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
        rounds = {};
        for (const Json::Value& line : rig.host_lines()) {
            if (line["type"] == "round") rounds.push_back(line);
        }
        if (!rounds.empty() && !rounds.back()["refused"].empty()) break;
    }
    EXPECT_EQ(host->stop(), 0);
    ASSERT_GE(rounds.size(), 3U);
    ASSERT_EQ(rounds[0]["outcome"].asString(), "completed");

    const auto completed_at = at(rounds[0]);
    for (std::size_t i = 1; i < rounds.size(); ++i) {
        EXPECT_EQ(rounds[i]["outcome"].asString(), "timeout");
        const long age = (at(rounds[i]) - completed_at).total_seconds();
        if (rounds[i]["refused"].empty()) {
            EXPECT_LE(age, 61) << "still answered at " << age << " s";
            EXPECT_EQ(rounds[i]["values"], rounds[0]["values"]);
        } else {
            EXPECT_GE(age, 60) << "refused at " << age << " s";
            EXPECT_EQ(rounds[i]["refused"]["l1_n"].asString(), "数据已超时");
            EXPECT_EQ(rounds[i]["refused"]["rpm"].asString(), "数据已超时");
        }
    }
    EXPECT_FALSE(rounds.back()["refused"].empty()) << "never went stale";
}

}  // namespace
