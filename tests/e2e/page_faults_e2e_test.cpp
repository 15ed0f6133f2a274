// The status page under hostile or heavy clients while the host polls the
// simulated controller: sockets left silent or trickling from one address
// never lock out another, a rebinding Host is refused, and a burst of
// week-long history queries never delays a poll. Each row also checks that
// the device kept its pace, lost no communication and that every round
// reached the history.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <iostream>
#include <thread>

#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/expected_record.h"
#include "tests/e2e/fault_rig.h"
#include "tests/e2e/status_rig.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using e2e::Clock;
using Line = e2e::OutputTail::Line;

constexpr unsigned kDataId = 4242;
constexpr unsigned kPollMs = 300;
constexpr unsigned kTimeoutMs = 600;
const std::string kShown = "battery_voltage,rpm,mains_l1_n";

class PageFaults : public ::testing::Test {
protected:
    void start_host() {
        rig.start_simulator(e2e::scenario_path("steady.json"), {"--stamp-rounds"});
        e2e::HostSettings s;
        s.poll_ms = kPollMs;
        s.timeout_ms = kTimeoutMs;
        s.data_id = kDataId;
        s.show = {"battery_voltage", "rpm", "mains_l1_n"};  // kShown
        s.extra["http"]["port"] = 0;
        host = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{SMD_HOST, "--json", "--config", rig.write_config(s)},
            rig.file("host.out"), rig.file("host.err"));
        port = e2e::status_port(rig.file("host.err"), Clock::now() + 10s);
        ASSERT_NE(port, 0) << test_support::slurp(rig.file("host.err"));
    }

    // Follows the host's output until `until` while the clients run, then
    // checks what every row checks: the rounds kept their pace (no gap over a
    // poll interval and a reply timeout, on a loaded two-core machine at least
    // 60 % of the polls), every one completed, no communication loss.
    void watch_polling(Clock::time_point from, Clock::time_point until) {
        out.wait_until(until);
        std::vector<Clock::time_point> ends;
        for (const Line& l : out.lines()) {
            EXPECT_FALSE(l.json["type"] == "signal" && l.json["key"] == "host.comm_lost") << l.text;
            if (l.json["type"] == "round" && l.seen >= from && l.seen <= until) {
                EXPECT_EQ(l.json["outcome"], "completed") << l.text;
                ends.push_back(l.seen);
            }
        }
        ASSERT_GE(ends.size(), 2U);
        milliseconds longest_gap{0};
        milliseconds gap_ends{0};  // after `from`
        std::vector<milliseconds> gaps;
        for (std::size_t i = 1; i < ends.size(); ++i) {
            const auto gap = duration_cast<milliseconds>(ends[i] - ends[i - 1]);
            gaps.push_back(gap);
            if (gap <= longest_gap) continue;
            longest_gap = gap;
            gap_ends = duration_cast<milliseconds>(ends[i] - from);
        }
        const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
        std::nth_element(gaps.begin(), middle, gaps.end());
        const milliseconds median_gap = *middle;
        const milliseconds seen_over = duration_cast<milliseconds>(until - from);
        RecordProperty("longest_poll_gap_ms", static_cast<int>(longest_gap.count()));
        RecordProperty("median_poll_gap_ms", static_cast<int>(median_gap.count()));
        std::cout << "rounds " << ends.size() << " in " << seen_over.count() << " ms, median gap "
                  << median_gap.count() << " ms, longest gap " << longest_gap.count()
                  << " ms ending at " << gap_ends.count() << " ms\n";
        // A poll may wait for its reply timeout, never for a page client; the
        // tail sees a line within its own poll of the file: 100 ms of slack.
        EXPECT_LE(longest_gap, milliseconds(kPollMs + kTimeoutMs + 100));
        EXPECT_GE(ends.size(), static_cast<std::size_t>(seen_over.count() / kPollMs * 6 / 10));
    }

    // After the stop every completed round's record is a history row, in
    // order, after the `seeded` rows the database held before the start.
    void expect_history_holds_every_round(std::size_t seeded = 0) {
        ASSERT_EQ(host->stop(), 0);
        out.refresh();
        std::vector<std::vector<unsigned char>> published;
        for (const Line& l : out.lines()) {
            if (l.json["type"] == "round" && l.json.isMember("record"))
                published.push_back(e2e::from_hex(l.json["record"].asString()));
        }
        const auto rows = test_support::history_rows(rig.database());
        ASSERT_EQ(rows.size(), seeded + published.size()) << "history rows against completed rounds";
        for (std::size_t i = 0; i < published.size(); ++i)
            EXPECT_EQ(rows[seeded + i].record, published[i]) << "history row " << i + 1;
    }

    e2e::Rig rig;
    std::unique_ptr<test_support::ChildProcess> host;
    e2e::OutputTail out{rig.file("host.out"), true};
    unsigned short port = 0;
};

// Sixteen sockets that never send and a churn of requests begun and never
// finished, all from 127.0.0.1: an operator on 127.0.0.2 is answered every time.
TEST_F(PageFaults, SilentAndTricklingClientsOfOneAddressNeverLockOutAnother) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> silent;
    for (int i = 0; i < 16; ++i) silent.push_back(e2e::connect_from(io, port, "127.0.0.1"));

    std::atomic<bool> stop{false};
    std::atomic<unsigned> begun{0};
    std::vector<std::thread> churn;
    for (int t = 0; t < 16; ++t) {
        churn.emplace_back([&, t] {
            boost::asio::io_context own;
            while (!stop) {
                boost::system::error_code ignored;
                try {
                    auto socket = e2e::connect_from(own, port, "127.0.0.1");
                    boost::asio::write(socket,
                                       boost::asio::buffer(std::string("GET /api/state HTTP/1.1\r\n")),
                                       ignored);
                    ++begun;
                    std::this_thread::sleep_for(milliseconds(500 + 150 * t));
                } catch (const boost::system::system_error&) {
                    std::this_thread::sleep_for(10ms);  // a full backlog: knock again
                }
            }
        });
    }

    // The operator asks in a thread of its own, so that the output is followed
    // (and the rounds' times seen) while an answer is awaited.
    const auto from = Clock::now();
    std::atomic<bool> done{false};
    unsigned served = 0;
    milliseconds slowest{0};
    std::thread operator_client([&] {
        for (int i = 0; i < 25; ++i) {
            const auto asked = Clock::now();
            e2e::HttpReply reply;
            try {
                reply = e2e::http_get(port, "/api/state", {}, "127.0.0.2");
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the operator's request " << i << ": " << e.what();
            }
            slowest = std::max(slowest, duration_cast<milliseconds>(Clock::now() - asked));
            EXPECT_EQ(reply.status, 200U) << reply.body;
            served += reply.status == 200U && reply.json()["devices"][0]["data_id"].asUInt() == kDataId;
            std::this_thread::sleep_for(300ms);
        }
        done = true;
    });
    while (!done) out.wait_until(Clock::now() + 100ms);
    operator_client.join();
    const auto until = Clock::now();
    stop = true;
    for (std::thread& t : churn) t.join();
    std::cout << "operator served " << served << " of 25 (slowest " << slowest.count()
              << " ms) while 16 silent sockets and " << begun
              << " begun requests came from 127.0.0.1\n";
    EXPECT_EQ(served, 25U);
    EXPECT_GT(begun.load(), 16U) << "the churn ran";
    watch_polling(from, until);
    expect_history_holds_every_round();
}

// Without a token: HTTP/1.1 must name a host, and only names that cannot be
// rebound (addresses, localhost) are answered.
TEST_F(PageFaults, ARebindingHostIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    const auto from = Clock::now();
    const std::string get = "GET /api/state HTTP/1.1\r\n";
    const std::string at = ":" + std::to_string(port);
    const std::pair<std::string, unsigned> cases[] = {
        {get + "Host: rebind.example" + at + "\r\n", 421},
        {"GET / HTTP/1.1\r\nHost: rebind.example" + at + "\r\n", 421},
        {get, 400},
        {get + "Host: localhost" + at + "\r\n", 200},
        {get + "Host: 127.0.0.1" + at + "\r\n", 200},
    };
    for (const auto& [head, status] : cases) {
        const e2e::HttpReply reply = e2e::http_exchange(port, head + "Connection: close\r\n\r\n");
        EXPECT_EQ(reply.status, status) << head << reply.body;
        if (status == 421) {
            EXPECT_NE(reply.body.find("http.allowed_hosts"), std::string::npos) << reply.body;
        }
    }
    watch_polling(from, Clock::now() + 2s);
    expect_history_holds_every_round();
}

// A week of history (a row a minute) seeded into the database, then a
// thousand week-long history queries from eight clients at once: each is
// answered whole (a thousand points) or asked to come back (503 with
// Retry-After), none is left unanswered, and the device's polls keep their
// pace throughout: a history answer is read a slice per turn of the loop.
TEST_F(PageFaults, AThousandWeekLongHistoryQueriesNeverDelayAPoll) {
    const std::vector<unsigned char> record = expected_record(e2e::scenario_path("steady.json"));
    std::vector<test_support::HistoryRow> week;
    const std::time_t now = std::time(nullptr);
    for (std::time_t at = now - 7 * 24 * 3600 + 60; at < now - 60; at += 60) {
        char text[32];
        std::tm parts{};
        gmtime_r(&at, &parts);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);  // as the host stored it
        week.push_back({kDataId, text, record});
    }
    test_support::write_history(rig.database(), week);
    ASSERT_NO_FATAL_FAILURE(start_host());

    constexpr unsigned kQueries = 1000;
    // A thousand points, less the share kept for rounds waiting for their
    // commit where a commit came while the answer was read (those rounds
    // are then in the file past the ids the sampled window took): a 5 s
    // commit interval at a 300 ms poll, with room for a loaded machine's
    // late commits.
    constexpr unsigned kCommitShare = 100;
    std::atomic<unsigned> next{0};
    std::atomic<unsigned> whole{0};
    std::atomic<unsigned> busy{0};
    std::atomic<unsigned> other{0};
    const std::string target =
        "/api/history?data_id=" + std::to_string(kDataId) + "&keys=" + kShown + "&seconds=604800";
    const auto from = Clock::now();
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        // Two clients an address, well inside an address's share of the slots.
        clients.emplace_back([&, from_address = "127.0.0." + std::to_string(1 + t % 4)] {
            while (next++ < kQueries) {
                e2e::HttpReply reply;
                try {
                    reply = e2e::http_get(port, target, {}, from_address);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "a query unanswered: " << e.what();
                    ++other;
                    continue;
                }
                if (reply.status == 503U && reply.headers.count("retry-after") != 0) {
                    ++busy;
                } else if (const Json::Value body = reply.status == 200U ? reply.json() : Json::Value();
                           body["sampled"].asBool() && body["times"].size() <= 1000U &&
                           body["times"].size() >= 1000U - kCommitShare &&
                           body["series"]["rpm"].size() == body["times"].size()) {
                    ++whole;
                } else {
                    ADD_FAILURE() << "status " << reply.status << ", "
                                  << (reply.status == 200U ? reply.json()["times"].size() : 0U)
                                  << " points: " << reply.body.substr(0, 200);
                    ++other;
                }
            }
        });
    }
    // The output is followed while the queries run, so the rounds' times are the host's.
    std::thread joiner([&] {
        for (std::thread& t : clients) t.join();
        done = true;
    });
    while (!done) out.wait_until(Clock::now() + 100ms);
    joiner.join();
    const auto until = Clock::now();
    std::cout << kQueries << " week-long history queries in "
              << duration_cast<milliseconds>(until - from).count() << " ms: " << whole
              << " answered whole, " << busy << " asked to retry, " << other << " otherwise\n";
    RecordProperty("history_queries_ms", static_cast<int>(duration_cast<milliseconds>(until - from).count()));
    EXPECT_EQ(whole + busy, kQueries) << "every query answered whole or asked to retry";
    EXPECT_GT(whole.load(), 0U);
    watch_polling(from, until);
    expect_history_holds_every_round(week.size());
}

}  // namespace
