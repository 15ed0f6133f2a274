// A restarted host takes its last record back from the cache, and the
// history holds one row per completed round, the restore included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <thread>

#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/expected_record.h"

namespace {

using namespace std::chrono_literals;

// Follows one record from the first run's last round line to the cache, then to the second run's
// restored round and its history row. The first run ends by itself after five rounds; the second
// has no round limit and is stopped by the test.
TEST(RestartE2e, CachedRecordIsRestoredExactlyAndEveryRoundIsOneHistoryRow) {
    e2e::Rig rig;
    rig.start_simulator(e2e::scenario_path("mains-failure.json"));
    e2e::HostSettings settings;
    settings.show = {"l1_n", "rpm", "battery_voltage"};
    const std::string config = rig.write_config(settings);
    const e2e::HostRun first = rig.run_host({"--config", config, "--rounds", "5"}, 20s);
    ASSERT_EQ(first.exit_code, 0);
    const auto cached = e2e::cached_record(rig.database(), settings.data_id);
    ASSERT_EQ(cached.size(), sizeof(Varnok_Data_t));
    EXPECT_EQ(e2e::from_hex(first.of_type("round").back()["record"].asString()), cached);

    // The controller is gone: whatever the second run shows comes from the cache.
    rig.stop_simulator();
    auto host = rig.start_host({"--config", config});
    std::vector<Json::Value> rounds;
    // Up to 100 looks 50 ms apart, about 5 s, for the restored round and the first poll after it.
    // The list is cleared on each pass so that rounds already seen are not counted twice.
    for (int i = 0; i < 100 && rounds.size() < 2; ++i) {
        std::this_thread::sleep_for(50ms);
        rounds.clear();
        for (const Json::Value& line : rig.host_lines()) {
            if (line["type"] == "round") rounds.push_back(line);
        }
    }
    EXPECT_EQ(host->stop(), 0) << "SIGTERM ends the host cleanly";
    ASSERT_GE(rounds.size(), 2U);
    EXPECT_EQ(rounds[0]["outcome"].asString(), "restored");
    const auto restored = e2e::from_hex(rounds[0]["record"].asString());
    ASSERT_EQ(restored.size(), cached.size());
    // Only the bytes before kUpdateTime must match the cache. The size is asserted first because
    // this form of std::equal does not check the second range's length.
    EXPECT_TRUE(std::equal(cached.begin(), cached.begin() + kUpdateTime, restored.begin()));
    EXPECT_EQ(rounds[0]["values"], first.of_type("round").back()["values"]);
    EXPECT_EQ(rounds[1]["outcome"].asString(), "timeout");
    EXPECT_EQ(rounds[1]["values"], rounds[0]["values"]) << "fresh for 60 s after the restore";

    const auto rows = test_support::history_rows(rig.database());
    // Five polled rounds and the restore; rounds that time out add no row.
    ASSERT_EQ(rows.size(), 5U + 1U);
    for (const auto& row : rows) EXPECT_EQ(row.data_id, settings.data_id);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i].record, e2e::from_hex(first.of_type("round")[i]["record"].asString()))
            << "history row " << i + 1;
    }
    // Compared whole with the restored record, including the bytes from kUpdateTime on that the
    // cache comparison leaves out.
    EXPECT_EQ(rows[5].record, restored);
}

}  // namespace
