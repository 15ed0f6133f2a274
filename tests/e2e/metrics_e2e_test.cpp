// The host's /metrics against real Prometheus tools, the host polling the
// simulated controller: promtool accepts the exposition, the token guards
// it, and a Prometheus server scraping it with the token stores the values
// and counts of the host's own rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/prometheus_rig.h"
#include "tests/e2e/status_rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a simulated controller and a host with a token on its HTTP port for each test, then reads
// /metrics in two ways. One test fetches the page itself, hands the text to promtool and tries
// wrong credentials; the other lets a Prometheus server scrape it and compares the stored samples
// with the rounds the host printed as JSON. The rig's files link the parts: the host's standard
// error yields the port, its output the rounds, and one token file serves both host and
// Prometheus. The port must be known before anything is fetched.
const std::string kToken = "m3trics-T0ken";

class MetricsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = e2e::prometheus_missing();
        // A fatal failure here ends SetUp and keeps the test body from running, so no process is
        // started without the tools.
        ASSERT_TRUE(missing.empty()) << missing;  // fails, never skips
        rig.start_simulator(e2e::scenario_path("mains-failure.json"));
        e2e::HostSettings s;
        s.show = {"battery_voltage", "rpm", "mains_l1_n"};
        s.device_extra["units"]["battery_voltage"] = "V";
        // Port 0 lets the system pick a free port, so the real one has to be read from the host's
        // standard error below.
        s.extra["http"]["port"] = 0;
        token_file = rig.write_file("page.token", kToken);
        s.extra["http"]["token_file"] = token_file;
        host = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{SMD_HOST, "--json", "--config", rig.write_config(s)},
            rig.file("host.out"), rig.file("host.err"));
        port = e2e::status_port(rig.file("host.err"), Clock::now() + 10s);
        ASSERT_NE(port, 0) << test_support::slurp(rig.file("host.err"));
    }

    // The argument is the whole header value, scheme included; an empty one sends no Authorization
    // header at all, which differs from sending an empty one.
    e2e::HttpReply metrics(const std::string& authorization = "Bearer " + kToken) const {
        return e2e::http_get(port, "/metrics",
                             authorization.empty()
                                 ? std::vector<std::string>{}
                                 : std::vector<std::string>{"Authorization: " + authorization});
    }

    // The host's count of completed rounds, as it printed it.
    unsigned host_completed() const {
        // Stays 0 until a round line is printed. Each call reads the host's lines anew, so later
        // calls can see later rounds.
        unsigned completed = 0;
        for (const Json::Value& line : rig.host_lines())
            if (line["type"] == "round")
                completed = std::max(completed, line["stats"]["completed"].asUInt());
        return completed;
    }

    // Members are destroyed in reverse order, so the host process object goes before the rig that
    // holds its files.
    e2e::Rig rig;
    std::string token_file;
    std::unique_ptr<test_support::ChildProcess> host;
    unsigned short port = 0;
};

TEST_F(MetricsE2e, PromtoolAcceptsTheExpositionWhichTheTokenGuards) {
    e2e::HttpReply reply;
    // The page can answer before the first round has given it values, so it is fetched until the
    // voltage appears. At the deadline the last reply is kept, and the checks below report it.
    for (const auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
        reply = metrics();
        if (reply.body.find("key=\"battery_voltage\"") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(reply.status, 200U) << reply.body;
    EXPECT_EQ(reply.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    const std::string& text = reply.body;
    // The closing brace and space pin the full label set while leaving the value open, since it
    // changes with the scenario.
    EXPECT_NE(text.find("smd_value{device=\"genset\",data_id=\"4242\",key=\"battery_voltage\","
                        "unit=\"V\"} "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("smd_value{device=\"genset\",data_id=\"4242\",key=\"rpm\"} "),
              std::string::npos)
        << "no unit label where none is configured\n"
        << text;
    EXPECT_NE(text.find("smd_line_up{line=\"cable\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("smd_rounds_completed_total{device=\"genset\",data_id=\"4242\","
                        "line=\"cable\"} "),
              std::string::npos)
        << "a device's counters name its line\n"
        << text;
    EXPECT_NE(text.find("smd_build_info{version=\""), std::string::npos) << text;
    EXPECT_EQ(text.find("smd_upstream_up"), std::string::npos) << "no upstream link configured";

    const e2e::PromtoolVerdict verdict = e2e::promtool_check_metrics(rig, text);
    EXPECT_EQ(verdict.exit_code, 0) << verdict.said << "\n" << text;

    struct Refused {
        const char* what;
        std::string authorization;
    };
    // The wrong token has the right length and differs in its last letter only, so a comparison of
    // length or prefix would let it through. The last case sends the right token under the wrong
    // scheme.
    for (const Refused& r :
         {Refused{"no token", ""}, Refused{"another token", "Bearer m3trics-T0kem"},
          Refused{"another scheme", "Basic " + kToken}}) {
        SCOPED_TRACE(r.what);
        const e2e::HttpReply refused = metrics(r.authorization);
        EXPECT_EQ(refused.status, 401U);
        EXPECT_EQ(refused.body.find("smd_"), std::string::npos) << refused.body;
    }
}

TEST_F(MetricsE2e, PrometheusStoresTheValuesAndCountsOfTheHostsRounds) {
    const e2e::PrometheusServer prometheus(rig, port, token_file);

    // What the host had printed, and when, while Prometheus scraped.
    struct Seen {
        // Wall clock seconds since the epoch, the scale of Prometheus sample times; the steady
        // clock used for deadlines could not be compared with them.
        double time;
        unsigned completed;
    };
    std::vector<Seen> seen;
    const auto wall = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The scrapes stored while the host's output was watched on both sides.
    const auto watched = [&](const std::vector<e2e::PrometheusServer::Sample>& all) {
        // Both bounds are strict, so a scrape that is kept has an observation before it and one
        // after it. The bracketing below relies on this. It reads front() and back(), so an
        // observation must have been added first.
        std::vector<e2e::PrometheusServer::Sample> inside;
        for (const auto& sample : all)
            if (sample.time > seen.front().time && sample.time < seen.back().time)
                inside.push_back(sample);
        return inside;
    };
    std::vector<e2e::PrometheusServer::Sample> scrapes;
    auto next_query = Clock::now();
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline && scrapes.size() < 3;) {
        // The time is taken before the output is read, as braces evaluate left to right, so the
        // count may be slightly newer than its time.
        seen.push_back({wall(), host_completed()});
        if (Clock::now() >= next_query) {
            // Prometheus is asked at most every 400 ms, while the host's output is read about
            // every 50 ms to keep the brackets around a scrape narrow.
            next_query = Clock::now() + 400ms;
            scrapes = watched(prometheus.samples("smd_rounds_completed_total[1m]"));
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(scrapes.size(), 3U) << "Prometheus stored three scrapes\n"
                                  << test_support::slurp(rig.file("prometheus.log"));
    const std::vector<e2e::PrometheusServer::Sample> volts =
        prometheus.samples("smd_value{key=\"battery_voltage\",unit=\"V\"}[1m]");

    const std::vector<Json::Value> lines = rig.host_lines();
    for (const e2e::PrometheusServer::Sample& scrape : scrapes) {
        const unsigned completed = static_cast<unsigned>(std::stoul(scrape.value));
        SCOPED_TRACE("scrape at " + std::to_string(scrape.time) + ": " + scrape.value +
                     " completed rounds");
        // With observations at 10.00 and 10.05, a scrape at 10.03 gives 10.05 as `after` and 10.00
        // as `before`.
        const auto after = std::find_if(seen.begin(), seen.end(),
                                        [&](const Seen& s) { return s.time >= scrape.time; });
        ASSERT_NE(after, seen.end());
        ASSERT_NE(after, seen.begin());
        const Seen& before = *(after - 1);
        // One round of slack either way, as printing a round and updating the page are not one
        // step: with 7 before and 8 after, 6 to 9 pass. Adding to the left side avoids unsigned
        // wrap when the count before is 0.
        EXPECT_GE(completed + 1, before.completed) << "the host's count before the scrape";
        EXPECT_LE(completed, after->completed + 1) << "the host's count after the scrape";

        // The battery voltage of the same scrape is that of the round the host
        // printed with this count.
        const auto volt = std::find_if(volts.begin(), volts.end(),
                                       [&](const auto& v) { return v.time == scrape.time; });
        ASSERT_NE(volt, volts.end()) << "a battery voltage in the same scrape";
        const auto round = std::find_if(lines.begin(), lines.end(), [&](const Json::Value& l) {
            // The outcome is tested too, since a round that did not complete could carry the same
            // count.
            return l["type"] == "round" && l["outcome"] == "completed" &&
                   l["stats"]["completed"].asUInt() == completed;
        });
        ASSERT_NE(round, lines.end());
        // Both sides are narrowed to float, so different decimal spellings of one float, such as
        // 27.1 and 27.1000004, compare equal.
        EXPECT_EQ(std::stof(volt->value), (*round)["values"]["battery_voltage"].asFloat())
            << "stored " << volt->value << ", printed "
            << (*round)["values"]["battery_voltage"].asString();
    }
}

}  // namespace
