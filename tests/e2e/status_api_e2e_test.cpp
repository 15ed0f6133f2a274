// The status page's API against the host polling the simulated controller:
// the values and signals it shows are those of the host's own round lines,
// the history holds every stored round, its CSV download and the
// inspector's CSV of the stopped host's file hold the same rows, a muted
// controller shows as communication lost, and bad queries get clear answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <sstream>
#include <thread>

#include "drivers/varnok/varnok_data.h"
#include "monitor/status_page/http/http_limits.h"
#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/status_rig.h"
#include "tests/support/json_reading.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kDataId = 4242;

e2e::HostSettings page_settings() {
    e2e::HostSettings s;
    s.poll_ms = 300;
    s.timeout_ms = 600;
    s.data_id = kDataId;
    s.show = {"battery_voltage", "rpm", "mains_l1_n"};
    s.device_extra["units"]["battery_voltage"] = "V";
    s.extra["http"]["port"] = 0;
    s.extra["storage"]["commit_interval_ms"] = 0;  // every round in the file at once
    return s;
}

// The host's completed round line with this count of completed rounds.
const Json::Value* completed_round(const std::vector<Json::Value>& lines, unsigned completed) {
    for (const Json::Value& line : lines) {
        if (line["type"] == "round" && line["outcome"] == "completed" &&
            line["stats"]["completed"].asUInt() == completed)
            return &line;
    }
    return nullptr;
}

// The lines of a CSV answer, each cut at its commas; every line must end in CRLF.
std::vector<std::vector<std::string>> csv_rows(const std::string& body) {
    std::vector<std::vector<std::string>> rows;
    std::size_t at = 0;
    for (std::size_t end; (end = body.find("\r\n", at)) != std::string::npos; at = end + 2) {
        std::vector<std::string> cells;
        std::istringstream line(body.substr(at, end - at) + ",");
        for (std::string cell; std::getline(line, cell, ',');) cells.push_back(cell);
        rows.push_back(cells);
    }
    EXPECT_EQ(at, body.size()) << "a line without CRLF at the end";
    return rows;
}

float stored_battery_voltage(const test_support::HistoryRow& row) {
    float value = 0;
    std::memcpy(&value, row.record.data() + offsetof(Varnok_Data_t, battery_voltage), sizeof value);
    return value;
}

std::vector<std::string> signal_keys(const Json::Value& device) {
    std::vector<std::string> keys;
    for (const Json::Value& s : device["signals"]) keys.push_back(s["key"].asString());
    return keys;
}

class StatusApiE2e : public ::testing::Test {
protected:
    void SetUp() override {
        rig.start_simulator(e2e::scenario_path("mains-failure.json"));
        config = rig.write_config(page_settings());
        host = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{SMD_HOST, "--json", "--config", config},
            rig.file("host.out"), rig.file("host.err"));
        port = e2e::status_port(rig.file("host.err"), Clock::now() + 10s);
        ASSERT_NE(port, 0) << test_support::slurp(rig.file("host.err"));
    }

    Json::Value state() const {
        const e2e::HttpReply reply = e2e::http_get(port, "/api/state");
        EXPECT_EQ(reply.status, 200U) << reply.body;
        return reply.json();
    }

    e2e::Rig rig;
    std::string config;  // the host's configuration file
    std::unique_ptr<test_support::ChildProcess> host;
    unsigned short port = 0;
};

TEST_F(StatusApiE2e, ShowsTheLastCompletedRoundItsSignalsAndHistoryThenTheLoss) {
    // The scenario's battery sags below its threshold from round 4 and
    // recovers from round 7: watch the page through both.
    std::vector<Json::Value> seen;
    for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
        const Json::Value s = state();
        ASSERT_EQ(s["devices"].size(), 1U);
        seen.push_back(s["devices"][0]);
        if (seen.back()["stats"]["completed"].asUInt() >= 9) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(seen.back()["stats"]["completed"].asUInt(), 9U) << "the host polled";
    const std::vector<Json::Value> lines = rig.host_lines();

    bool raised = false;
    bool cleared_after = false;
    for (const Json::Value& device : seen) {
        const unsigned completed = device["stats"]["completed"].asUInt();
        if (completed == 0) continue;
        SCOPED_TRACE("after " + std::to_string(completed) + " completed rounds");
        const Json::Value* round = completed_round(lines, completed);
        ASSERT_NE(round, nullptr);
        EXPECT_EQ(device["state"], "polling");
        EXPECT_EQ(device["device"], (*round)["device"]);
        EXPECT_EQ(device["values"], (*round)["values"]) << "the values of that very round";
        EXPECT_EQ(device["alarms"], (*round)["alarms"]);
        EXPECT_EQ(device["units"]["battery_voltage"], "V");
        EXPECT_LE(device["age_s"].asInt(), 2);
        // Alone on its line, the device is polled no faster than its round
        // takes at 9600 baud: a round longer than the interval asked makes
        // the line oversubscribed, and what it holds is at least a round.
        const Json::Value& capacity = device["line"]["capacity"];
        const unsigned round_ms = capacity["round_ms"].asUInt();
        const unsigned poll_ms = page_settings().poll_ms;
        EXPECT_GT(round_ms, 0U) << capacity.toStyledString();
        EXPECT_EQ(capacity["asked_ms"].asUInt(), poll_ms) << capacity.toStyledString();
        EXPECT_EQ(capacity["oversubscribed"].asBool(), round_ms > poll_ms)
            << capacity.toStyledString();
        EXPECT_GE(capacity["holdable_ms"].asUInt(), std::max(round_ms, poll_ms))
            << capacity.toStyledString();
        const std::vector<std::string> keys = signal_keys(device);
        const bool low = std::find(keys.begin(), keys.end(), "ZET40_battery") != keys.end();
        raised = raised || low;
        cleared_after = cleared_after || (raised && !low);
    }
    EXPECT_TRUE(raised) << "the low battery showed";
    EXPECT_TRUE(cleared_after) << "and went again";

    // Every signal the page showed reads as the host printed it when raised.
    for (const Json::Value& device : seen) {
        for (const Json::Value& s : device["signals"]) {
            const auto printed = std::find_if(lines.begin(), lines.end(), [&](const Json::Value& l) {
                return l["type"] == "signal" && l["change"] == "raise" && l["key"] == s["key"];
            });
            ASSERT_NE(printed, lines.end()) << s["key"].asString();
            EXPECT_EQ(s["code"], (*printed)["code"]);
            EXPECT_EQ(s["name"], (*printed)["name"]);
            EXPECT_EQ(s["text"], (*printed)["text"]);
        }
    }

    // The controller goes silent: no completed round from here on.
    rig.stop_simulator();
    Json::Value lost;
    for (const auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
        lost = state()["devices"][0];
        if (lost["state"] == "comm_lost") break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(lost["state"], "comm_lost");
    const std::vector<std::string> keys = signal_keys(lost);
    ASSERT_NE(std::find(keys.begin(), keys.end(), "host.comm_lost"), keys.end());
    EXPECT_EQ(lost["signals"][static_cast<Json::ArrayIndex>(
                  std::find(keys.begin(), keys.end(), "host.comm_lost") - keys.begin())]["text"],
              "设备通信中断");
    EXPECT_GE(lost["age_s"].asInt(), 1) << "the values are not fresh";
    EXPECT_NE(lost["outcome"], "completed");
    const std::vector<Json::Value> lines_then = rig.host_lines();
    const Json::Value* last = completed_round(lines_then, lost["stats"]["completed"].asUInt());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(lost["values"], (*last)["values"]) << "the last completed round's, greyed by the page";

    // The history: one point per stored round, the values each round printed.
    const e2e::HttpReply reply =
        e2e::http_get(port, "/api/history?data_id=4242&keys=battery_voltage,rpm&seconds=3600");
    ASSERT_EQ(reply.status, 200U) << reply.body;
    const Json::Value history = reply.json();
    // The host holds its database while it runs: the rows are read once it
    // has stopped, which commits the rounds the page showed from memory.
    EXPECT_EQ(host->stop(), 0);
    const std::size_t rows = test_support::history_rows(rig.database()).size();
    ASSERT_EQ(history["times"].size(), rows);
    EXPECT_FALSE(history["sampled"].asBool());
    std::vector<Json::Value> printed;
    for (const Json::Value& line : lines_then) {
        if (line["type"] == "round" && line["outcome"] == "completed") printed.push_back(line);
    }
    ASSERT_EQ(printed.size(), rows);
    for (Json::ArrayIndex i = 0; i < rows; ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        EXPECT_EQ(history["series"]["battery_voltage"][i], printed[i]["values"]["battery_voltage"]);
        EXPECT_EQ(history["series"]["rpm"][i], printed[i]["values"]["rpm"]);
        if (i > 0) {
            EXPECT_GE(history["times"][i].asInt64(), history["times"][i - 1].asInt64());
        }
    }

    // Each state read names the stored time of its round, holds the alarm
    // list of that round's record (the scenario's alarms come and go) and
    // the battery's configured bounds.
    const std::vector<test_support::HistoryRow> stored = test_support::history_rows(rig.database());
    const Json::Value thresholds =
        test_support::json_file(config)["devices"][0]["thresholds"]["ZET40_battery"];
    std::size_t listed = 0;
    for (const Json::Value& device : seen) {
        const unsigned completed = device["stats"]["completed"].asUInt();
        if (completed == 0) continue;
        SCOPED_TRACE("after " + std::to_string(completed) + " completed rounds");
        const test_support::HistoryRow& row = stored.at(completed - 1);
        EXPECT_EQ(device["stored_time"].asString(), row.time);
        Varnok_Data_t record;
        ASSERT_EQ(row.record.size(), sizeof record);
        std::memcpy(&record, row.record.data(), sizeof record);
        ASSERT_EQ(device["alarm_list"].size(), std::min<std::size_t>(record.alarm_count, kAlarmSlots));
        for (Json::ArrayIndex i = 0; i < device["alarm_list"].size(); ++i) {
            const std::string text(record.alarm_list[i], strnlen(record.alarm_list[i], kAlarmSlotSize));
            EXPECT_EQ(device["alarm_list"][i]["text"].asString(), text);
            EXPECT_EQ(device["alarm_list"][i]["active"].asBool(), text.front() == '!') << text;
        }
        listed += device["alarm_list"].size();
        const Json::Value& bounds = device["bounds"]["battery_voltage"];
        EXPECT_EQ(bounds["signal"], "ZET40_battery");
        EXPECT_EQ(bounds["low"], thresholds["low"]);
        EXPECT_EQ(bounds["high"], thresholds["high"]);
        EXPECT_EQ(device["bounds"].size(), 1U) << "only the key a signal checks";
    }
    EXPECT_GT(listed, 0U) << "the scenario's alarm list showed";
}

// The download of a window is the stored rounds as the plot's answer and
// the database hold them; the inspector's CSV of a window of the same file,
// read once the host has stopped, holds the same rows and values.
TEST_F(StatusApiE2e, TheHistoryDownloadAndTheInspectorHoldTheStoredRows) {
    for (const auto deadline = Clock::now() + 20s;
         state()["devices"][0]["stats"]["completed"].asUInt() < 8 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
    }
    const std::string query = "?data_id=4242&keys=battery_voltage,rpm&seconds=3600";
    const e2e::HttpReply download = e2e::http_get(port, "/api/history.csv" + query);
    const e2e::HttpReply plot = e2e::http_get(port, "/api/history" + query);
    ASSERT_EQ(download.status, 200U) << download.body;
    ASSERT_EQ(plot.status, 200U) << plot.body;
    EXPECT_EQ(download.headers.at("content-type"), "text/csv; charset=utf-8");
    const std::string disposition = download.headers.at("content-disposition");
    EXPECT_EQ(disposition.rfind("attachment; filename=\"history-4242-3600s-20", 0), 0U)
        << disposition;
    EXPECT_EQ(disposition.substr(disposition.size() - 6), "Z.csv\"") << disposition;
    EXPECT_EQ(host->stop(), 0);

    const std::vector<std::vector<std::string>> csv = csv_rows(download.body);
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv[0], (std::vector<std::string>{"time", "battery_voltage", "rpm"}));
    const Json::Value history = plot.json();
    // Rounds went on being stored between the two answers and the stop: the
    // download holds the first of the file's rows, the plot as many or more.
    const std::vector<test_support::HistoryRow> rows = test_support::history_rows(rig.database());
    const std::size_t shown = csv.size() - 1;
    ASSERT_GE(shown, 8U);
    ASSERT_LE(shown, history["times"].size());
    ASSERT_LE(history["times"].size(), rows.size());
    for (std::size_t i = 0; i < shown; ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const std::vector<std::string>& line = csv[i + 1];
        ASSERT_EQ(line.size(), 3U);
        EXPECT_EQ(line[0], rows[i].time);
        EXPECT_EQ(std::stof(line[1]), stored_battery_voltage(rows[i]));
        const auto at = static_cast<Json::ArrayIndex>(i);
        EXPECT_EQ(std::stof(line[1]), history["series"]["battery_voltage"][at].asFloat());
        EXPECT_EQ(std::stof(line[2]), history["series"]["rpm"][at].asFloat());
    }

    // The inspector over a window inside the download's: from the second
    // row's second up to (not into) the last row's second.
    const std::string since = rows[1].time;
    const std::string until = csv[shown][0];
    const std::vector<std::string> argv{
        VARNOK_INSPECT, "--db", rig.database(), "--data-id",           "4242", "--since", since,
        "--until",      until,  "--keys",       "battery_voltage,rpm", "--csv"};
    test_support::ChildProcess inspector(argv, rig.file("inspect.csv"), rig.file("inspect.err"));
    ASSERT_EQ(inspector.wait(20s), 0) << test_support::slurp(rig.file("inspect.err"));
    std::vector<std::string> lines;
    std::istringstream out(test_support::slurp(rig.file("inspect.csv")));
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "row,stored_data_id,stored_time,battery_voltage,rpm,restored");
    std::vector<std::size_t> in_window;
    for (std::size_t i = 0; i < shown; ++i) {
        if (rows[i].time >= since && rows[i].time < until) in_window.push_back(i);
    }
    ASSERT_FALSE(in_window.empty());
    ASSERT_EQ(lines.size() - 1, in_window.size());
    for (std::size_t k = 0; k < in_window.size(); ++k) {
        SCOPED_TRACE(lines[k + 1]);
        const std::vector<std::string> inspected = csv_rows(lines[k + 1] + "\r\n").at(0);
        const std::vector<std::string>& downloaded = csv[in_window[k] + 1];
        ASSERT_EQ(inspected.size(), 6U);
        EXPECT_EQ(inspected[5], "false") << "a polled round";
        EXPECT_EQ(inspected[1], "4242");
        EXPECT_EQ(inspected[2], downloaded[0]);
        EXPECT_EQ(inspected[3], downloaded[1]);
        EXPECT_EQ(inspected[4], downloaded[2]);
    }
}

TEST_F(StatusApiE2e, BadQueriesGetClearAnswers) {
    struct Case {
        const char* target;
        unsigned status;
        const char* says;
    };
    for (const Case& c : {
             Case{"/api/history?data_id=4242&keys=rpm&seconds=604801", 400, "seconds"},
             Case{"/api/history?data_id=4242&keys=rpm&seconds=0", 400, "seconds"},
             Case{"/api/history?data_id=4242&keys=rpm,oil", 400, "\"oil\" is not a shown key"},
             Case{"/api/history?data_id=4242", 400, "\"keys\" is missing"},
             Case{"/api/history?data_id=4242&keys=rpm,rpm", 400, "\"rpm\" is asked for twice"},
             Case{"/api/history?data_id=7&keys=rpm", 400, "no device has this data_id"},
             Case{"/api/history?data_id=x&keys=rpm", 400, "data_id"},
             Case{"/api/history.csv?data_id=7&keys=rpm", 400, "no device has this data_id"},
             Case{"/api/history.csv?data_id=4242&keys=oil", 400, "\"oil\" is not a shown key"},
             Case{"/api/reboot", 404, "no such API"},
         }) {
        SCOPED_TRACE(c.target);
        const e2e::HttpReply reply = e2e::http_get(port, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_NE(reply.json()["error"].asString().find(c.says), std::string::npos) << reply.body;
    }
    EXPECT_EQ(e2e::http_get(port, "/api/state").status, 200U) << "and the host goes on";
    EXPECT_EQ(host->stop(), 0);
}

// Every connection the page allows held by clients (of two addresses, each
// at its share) that have just begun their requests, one more knocking from a
// third, and a request with an oversized head: the host answers what it can,
// turns the newcomer away unanswered while keeping every holder (each is
// within its first request's window), answers the operator who finishes a
// held request (200 and the state), and its polling does not wait for any
// of them.
TEST_F(StatusApiE2e, SlowAndOversizedClientsNeitherStallPollingNorGetIn) {
    namespace asio = boost::asio;
    const auto completed = [&] { return state()["devices"][0]["stats"]; };
    for (const auto deadline = Clock::now() + 10s;
         completed()["completed"].asUInt() < 2 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
    }
    const Json::Value before = completed();

    const std::string oversized = "X-Filler: " + std::string(monitor::kHttpHeaderLimit, 'x');
    const e2e::HttpReply big = e2e::http_get(port, "/api/state", {oversized});
    EXPECT_EQ(big.status, 431U) << big.body;

    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> slow;
    const std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (std::size_t i = 0; i < monitor::kHttpMaxConnections; ++i) {
        slow.push_back(std::make_unique<asio::ip::tcp::socket>(
            e2e::connect_from(io, port, i % 2 == 0 ? "127.0.0.1" : "127.0.0.2")));
        asio::write(*slow.back(), asio::buffer(head));
    }
    // One more: turned away at once, whatever it sends.
    asio::ip::tcp::socket knocking = e2e::connect_from(io, port, "127.0.0.3");
    asio::write(knocking, asio::buffer(head + "\r\n"));
    std::string answer(512, '\0');
    boost::system::error_code ec;
    answer.resize(asio::read(knocking, asio::buffer(answer), ec));
    // Closed at once, unanswered (none of the holders is idle, so none gives
    // way); a close with its request unread is a reset.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_EQ(answer, "") << "the newcomer over the bound was answered";

    // Three seconds with every connection held: polling goes on at its pace
    // (300 ms apart), none of its rounds broken.
    std::this_thread::sleep_for(3s);

    // The holders were kept, not closed with the newcomer: the operator on
    // the first one ends the request and gets the state.
    for (std::size_t i = 0; i < slow.size(); ++i) {
        slow[i]->non_blocking(true);
        char byte = 0;
        slow[i]->read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::would_block) << "holder " << i << ": " << ec.message();
        slow[i]->non_blocking(false);
    }
    asio::write(*slow.front(), asio::buffer(std::string("Connection: close\r\n\r\n")));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> served;
    ec = {};
    boost::beast::http::read(*slow.front(), buffer, served, ec);
    ASSERT_FALSE(ec) << "the operator's answer: " << ec.message();
    EXPECT_EQ(served.result_int(), 200U) << served.body();
    const Json::Value body = test_support::json_value(served.body());
    ASSERT_EQ(body["devices"].size(), 1U) << served.body();
    EXPECT_EQ(body["devices"][0]["data_id"].asUInt(), kDataId) << served.body();
    EXPECT_EQ(body["devices"][0]["state"], "polling") << served.body();
    slow.clear();
    Json::Value after;
    for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
        try {
            after = completed();
            break;
        } catch (const std::exception&) {  // the freed connections are not counted yet
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(after.isObject());
    EXPECT_GE(after["completed"].asUInt(), before["completed"].asUInt() + 5);
    EXPECT_EQ(after["broken"], before["broken"]);
    EXPECT_EQ(host->stop(), 0);
}

}  // namespace
