// The signal log on the status page, in a real browser (Debian's chromium,
// headless), against the host polling the simulated controller: the
// controller silenced and back raises and clears the communication loss,
// the page lists both, newest first, in the host's local time, and still
// does after the host is restarted on the same database; /api/signals
// answers what the table holds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/headless_browser.h"
#include "tests/e2e/status_rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The log as the page lists it, newest first.
constexpr const char* kLogView = R"([...document.querySelectorAll('#signal-log-entries li[data-key]')]
  .map((li) => ({ key: li.dataset.key, change: li.dataset.change, t: Number(li.dataset.t),
                  time: li.querySelector('.time').textContent,
                  text: li.querySelector('.signal-text').textContent,
                  device: li.querySelector('.device').textContent })))";

// The page's newest entry of the communication loss has this change.
std::string newest_loss_is(const std::string& change) {
    return "document.querySelector('#signal-log-entries li[data-key=\"host.comm_lost\"]')"
           "?.dataset.change === '" + change + "'";
}

struct StoredSignal {
    std::int64_t time;
    std::string key;
    bool raised;
    std::string text;
};

// The table as a later reader sees it, newest first.
std::vector<StoredSignal> signal_log_rows(const std::string& database) {
    sqlite3* db = nullptr;
    std::vector<StoredSignal> rows;
    EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT time, key, raised, text FROM signal_log ORDER BY id DESC;",
                                 -1, &s, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    while (sqlite3_step(s) == SQLITE_ROW) {
        rows.push_back({sqlite3_column_int64(s, 0),
                        reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                        sqlite3_column_int(s, 2) != 0,
                        reinterpret_cast<const char*>(sqlite3_column_text(s, 3))});
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

std::string local_text(std::int64_t t) {
    const auto when = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

class SignalLogE2e : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::HostSettings s;
        s.poll_ms = 1000;
        s.timeout_ms = 300;
        s.show = {"battery_voltage"};
        s.device_extra["comm_loss_ms"] = 1500;
        s.extra["http"]["port"] = 0;
        config_ = rig.write_config(s);
    }

    // The host on the same configuration and database each time; `run`
    // names its output files.
    void start_host(const std::string& run) {
        const std::string err = rig.file(run + ".err");
        host = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{SMD_HOST, "--json", "--config", config_},
            rig.file(run + ".out"), err);
        port = e2e::status_port(err, Clock::now() + 10s);
        ASSERT_NE(port, 0) << test_support::slurp(err);
    }
    e2e::Rig rig;
    std::string config_;
    unsigned short port = 0;
    std::unique_ptr<test_support::ChildProcess> host;
};

TEST_F(SignalLogE2e, ARaiseAndAClearShowNewestFirstAndOutliveARestart) {
    rig.start_simulator(e2e::scenario_path("steady.json"));
    ASSERT_NO_FATAL_FAILURE(start_host("first"));
    Json::Value before;
    {
        e2e::HeadlessBrowser browser(1280, 900);
        browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
        ASSERT_TRUE(browser.wait_for(
            R"(document.querySelector('[data-device="genset"]')?.dataset.state === 'polling')",
            Clock::now() + 20s))
            << browser.evaluate("document.body.innerText").asString();
        rig.stop_simulator();
        ASSERT_TRUE(browser.wait_for(newest_loss_is("raised"), Clock::now() + 15s))
            << browser.evaluate("document.body.innerText").asString();
        rig.start_simulator(e2e::scenario_path("steady.json"));
        ASSERT_TRUE(browser.wait_for(newest_loss_is("cleared"), Clock::now() + 30s))
            << browser.evaluate("document.body.innerText").asString();
        before = browser.evaluate(kLogView);
        EXPECT_EQ(browser.page_errors(), std::vector<std::string>{});
    }
    EXPECT_EQ(host->stop(), 0);

    // The page's list is the table, newest first, each time the host's
    // local time of the stored second; the loss cleared after it was raised.
    const std::vector<StoredSignal> stored = signal_log_rows(rig.database());
    ASSERT_EQ(before.size(), stored.size());
    for (Json::ArrayIndex i = 0; i < before.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(before[i]["key"].asString(), stored[i].key);
        EXPECT_EQ(before[i]["change"].asString(), stored[i].raised ? "raised" : "cleared");
        EXPECT_EQ(before[i]["t"].asInt64(), stored[i].time);
        EXPECT_EQ(before[i]["time"].asString(), local_text(stored[i].time));
        EXPECT_EQ(before[i]["text"].asString(), stored[i].text);
        EXPECT_EQ(before[i]["device"].asString(), "genset");
    }
    ASSERT_GE(stored.size(), 3U) << "the scenario's own alarms, the loss raised and cleared";
    EXPECT_EQ(stored[0].key, "host.comm_lost");
    EXPECT_FALSE(stored[0].raised);
    EXPECT_EQ(stored[1].key, "host.comm_lost");
    EXPECT_TRUE(stored[1].raised);
    EXPECT_EQ(stored[1].text, "设备通信中断");
    EXPECT_LE(stored[1].time, stored[0].time);

    // Restarted on the same file: the entries from before are still listed,
    // below whatever the new start added.
    ASSERT_NO_FATAL_FAILURE(start_host("second"));
    e2e::HeadlessBrowser browser(1280, 900);
    browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#signal-log-entries li[data-key]')"
                                 ".length >= " + std::to_string(before.size()),
                                 Clock::now() + 20s))
        << browser.evaluate("document.body.innerText").asString();
    const Json::Value after = browser.evaluate(kLogView);
    ASSERT_GE(after.size(), before.size());
    const Json::ArrayIndex added = after.size() - before.size();
    for (Json::ArrayIndex i = 0; i < before.size(); ++i) EXPECT_EQ(after[added + i], before[i]);

    // The API: the newest entries with UTC times, one device's or a bad query's.
    const e2e::HttpReply all = e2e::http_get(port, "/api/signals?limit=500");
    const e2e::HttpReply one = e2e::http_get(port, "/api/signals?data_id=4242&limit=1");
    const e2e::HttpReply unknown = e2e::http_get(port, "/api/signals?data_id=7");
    const e2e::HttpReply too_many = e2e::http_get(port, "/api/signals?limit=501");
    EXPECT_EQ(host->stop(), 0);
    const std::vector<StoredSignal> now_stored = signal_log_rows(rig.database());
    ASSERT_EQ(all.status, 200U) << all.body;
    const Json::Value listed = all.json()["signals"];
    ASSERT_EQ(listed.size(), now_stored.size());
    for (Json::ArrayIndex i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        std::tm utc{};
        const auto when = static_cast<std::time_t>(now_stored[i].time);
        gmtime_r(&when, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
        EXPECT_EQ(listed[i]["time"].asString(), text);
        EXPECT_EQ(listed[i]["data_id"].asUInt(), 4242U);
        EXPECT_EQ(listed[i]["key"].asString(), now_stored[i].key);
        EXPECT_EQ(listed[i]["raised"].asBool(), now_stored[i].raised);
        EXPECT_EQ(listed[i]["text"].asString(), now_stored[i].text);
    }
    ASSERT_EQ(one.status, 200U) << one.body;
    ASSERT_EQ(one.json()["signals"].size(), 1U);
    EXPECT_EQ(one.json()["signals"][0], listed[0]);
    EXPECT_EQ(unknown.status, 400U);
    EXPECT_EQ(unknown.json()["error"].asString(), "no device has this data_id");
    EXPECT_EQ(too_many.status, 400U);
    EXPECT_EQ(too_many.json()["error"].asString(), "\"limit\" must be a whole number from 1 to 500");
}

}  // namespace
