// What /metrics says of a device, its line-less counters, the store and the
// upstream link, on a real SQLite file with the host's clock moved by hand:
// the age of the last completed round appears with the first one and
// follows the clock, the counters are the device's, the site label is there
// only with a site, the link's families only with a link.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <stdexcept>

#include "monitor/base/host_clock.h"
#include "monitor/status_page/metrics.h"

namespace {

namespace fs = std::filesystem;
using monitor::DeviceConfig;
using monitor::DeviceSlot;
using monitor::HostClock;

class HostMetricsTest : public ::testing::Test {
protected:
    HostMetricsTest() {
        HostClock::use_manual_time();
        DeviceConfig config;
        config.name = "genset \"east\"";
        config.data_id = 101;
        config.show = {"battery_voltage", "rpm"};
        config.units = {{"battery_voltage", "V"}};
        slots_.emplace_back(io_, config, "plugins/varnok.so");
    }
    ~HostMetricsTest() override {
        HostClock::use_real_time();
        fs::remove_all(dir_);
    }

    static std::string make_dir() {
        std::string name = (fs::temp_directory_path() / "host_metrics_XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
        return name;
    }

    std::string text(const std::string& site = "") {
        monitor::HostMetrics metrics(slots_, store_, api_, site);
        const monitor::HttpAnswer answer = metrics.answer();
        EXPECT_EQ(answer.status, 200U);
        EXPECT_EQ(answer.content_type, "text/plain; version=0.0.4; charset=utf-8");
        return answer.body;
    }
    static bool has(const std::string& text, const std::string& line) {
        return text.find(line) != std::string::npos;
    }

    boost::asio::io_context io_;
    std::string dir_ = make_dir();
    monitor::RoundStore store_{io_, dir_ + "/history.db", {}, nullptr};
    std::list<DeviceSlot> slots_;
    monitor::PluginSet plugins_;
    monitor::StatusApi api_{slots_, store_, plugins_, dir_ + "/history.db"};
};

const std::string kDevice = "device=\"genset \\\"east\\\"\",data_id=\"101\"";

TEST_F(HostMetricsTest, TheRoundAgeAppearsWithTheFirstCompletedRoundAndFollowsTheClock) {
    const std::string before = text();
    EXPECT_TRUE(has(before, "# TYPE smd_device_last_round_age_seconds gauge\n")) << before;
    EXPECT_FALSE(has(before, "smd_device_last_round_age_seconds{")) << before;
    EXPECT_FALSE(has(before, "smd_value{")) << "nothing published, no value\n" << before;

    DeviceSlot& slot = slots_.front();
    slot.app.ever_completed = true;
    slot.app.last_completed = HostClock::now();
    HostClock::advance(std::chrono::milliseconds(2500));
    EXPECT_TRUE(has(text(), "smd_device_last_round_age_seconds{" + kDevice + "} 2.5\n"));
    HostClock::advance(std::chrono::seconds(60));
    EXPECT_TRUE(has(text(), "smd_device_last_round_age_seconds{" + kDevice + "} 62.5\n"));
}

// A record restored from the cache at start is no new measurement: its age
// goes on from its own round, three hours back here, until a round completes.
TEST_F(HostMetricsTest, ARestoredRecordIsAgedFromItsOwnRound) {
    DeviceSlot& slot = slots_.front();
    slot.app.restored = true;
    slot.app.restored_measured = HostClock::now() - std::chrono::hours(3);
    EXPECT_TRUE(has(text(), "smd_device_last_round_age_seconds{" + kDevice + "} 10800\n")) << text();
    slot.app.ever_completed = true;
    slot.app.last_completed = HostClock::now();
    HostClock::advance(std::chrono::seconds(2));
    EXPECT_TRUE(has(text(), "smd_device_last_round_age_seconds{" + kDevice + "} 2\n")) << text();
}

// The values are those the round decoded: a refused key has no sample.
TEST_F(HostMetricsTest, ValuesAreTheRoundsDecodedOnes) {
    slots_.front().app.shown.values = {{27.5F, {}}, {std::nullopt, "no such key"}};
    const std::string body = text();
    EXPECT_TRUE(has(body, "smd_value{" + kDevice + ",key=\"battery_voltage\",unit=\"V\"} 27.5\n"))
        << body;
    EXPECT_FALSE(has(body, "key=\"rpm\"")) << body;
}

TEST_F(HostMetricsTest, SaysTheDevicesCountersLossSiteAndLink) {
    DeviceSlot& slot = slots_.front();
    slot.app.stats.completed = 41;
    slot.app.stats.broken = 3;
    slot.app.stats.timeouts = 2;
    slot.app.stats.late_replies = 1;
    slot.watch.lost = true;

    const std::string plain = text();
    const std::string counted = kDevice + ",line=\"\"}";
    for (const std::string& line :
         {"smd_rounds_completed_total{" + counted + " 41\n",
          "smd_rounds_broken_total{" + counted + " 3\n",
          "smd_reply_timeouts_total{" + counted + " 2\n",
          "smd_late_replies_total{" + counted + " 1\n",
          "smd_frame_errors_total{" + counted + " 0\n", "smd_device_comm_lost{" + kDevice + "} 1\n",
          std::string("smd_store_rounds_waiting 0\n"),
          std::string("smd_store_rounds_dropped_total 0\n")})
        EXPECT_TRUE(has(plain, line)) << line << "\nin\n" << plain;
    EXPECT_FALSE(has(plain, "site=")) << "no site, no label";
    EXPECT_FALSE(has(plain, "smd_upstream_up")) << "no link, no link families";

    const std::string with_site = text("plant-7");
    EXPECT_TRUE(has(with_site, "smd_device_comm_lost{site=\"plant-7\"," + kDevice + "} 1\n"))
        << with_site;

    api_.link_changed("broker:1883", "up", "");
    const std::string up = text();
    EXPECT_TRUE(has(up, "smd_upstream_up 1\n")) << up;
    EXPECT_TRUE(has(up, "smd_outbox_messages 0\n")) << up;
    EXPECT_TRUE(has(up, "smd_outbox_dropped_total 0\n")) << up;
    api_.link_changed("broker:1883", "down", "connection refused");
    EXPECT_TRUE(has(text(), "smd_upstream_up 0\n"));
}

}  // namespace
