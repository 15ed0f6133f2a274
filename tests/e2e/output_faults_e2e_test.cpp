// The host's standard output as a fault: `smd-host --json` into a pipe that
// nobody reads, and into one whose reader leaves after a line (`head -1`).
// Neither may hold the loop (polling, storing, the status page) nor end the
// host. Run with the fault matrix: ctest -L faults.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "drivers/varnok/alarm_signals.h"
#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/status_rig.h"
#include "tests/support/files.h"
#include "tests/support/history_rows.h"
#include "tests/support/json_reading.h"
#include "tests/support/output_pipe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kDataId = 4242;
constexpr const char* kDropsStart = "smd-host: standard output: its reader is not keeping up";
const std::regex kDropsStop(
    "smd-host: standard output: writing again; ([0-9]+) lines? dropped while its reader was "
    "stalled");

// Long lines (every value shown), as often as the line allows.
e2e::HostSettings settings(unsigned commit_interval_ms) {
    e2e::HostSettings s;
    s.poll_ms = 50;
    s.timeout_ms = 500;
    s.data_id = kDataId;
    s.show = e2e::all_value_keys();
    s.extra["http"]["port"] = 0;
    s.extra["storage"]["commit_interval_ms"] = commit_interval_ms;
    return s;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
}

std::size_t history_count(const std::string& database) {
    return test_support::history_rows(database).size();
}

// Rows stored so far, while the host runs: it holds its database for its
// life, so they are counted through its own history answer (under a
// thousand rounds here, so one point per row).
std::size_t stored_count(unsigned short port) {
    const std::string query = "/api/history?data_id=" + std::to_string(kDataId) +
                              "&keys=" + e2e::all_value_keys().front() + "&seconds=3600";
    const std::optional<e2e::HttpReply> reply = e2e::http_get_within(port, query, 3s);
    if (!reply) {
        ADD_FAILURE() << query << " did not answer within 3 s";
        return 0;
    }
    EXPECT_EQ(reply->status, 200U) << reply->body;
    const Json::Value history = reply->json();
    EXPECT_FALSE(history["sampled"].asBool());
    return history["times"].size();
}

Json::Value device_state(unsigned short port) {
    const std::optional<e2e::HttpReply> reply = e2e::http_get_within(port, "/api/state", 3s);
    if (!reply) {
        ADD_FAILURE() << "/api/state did not answer within 3 s";
        return {};
    }
    EXPECT_EQ(reply->status, 200U) << reply->body;
    return reply->json()["devices"][0];
}

class OutputFaultE2e : public ::testing::Test {
protected:
    void start(unsigned commit_interval_ms, std::size_t pipe_bytes = 0,
               const std::vector<std::string>& extra = {}) {
        // The steady scenario with the controller's state quiet: no report
        // line, one line per round.
        Json::Value scenario =
            test_support::json_value(test_support::slurp(e2e::scenario_path("steady.json")));
        scenario["fields"]["reg_79"] = kQuietState;
        rig.start_simulator(
            rig.write_file("quiet.json", Json::writeString(Json::StreamWriterBuilder(), scenario)));
        out.emplace(pipe_bytes);
        std::vector<std::string> args{"--config", rig.write_config(settings(commit_interval_ms))};
        args.insert(args.end(), extra.begin(), extra.end());
        host = rig.start_host(args, *out);
        port = e2e::status_port(rig.err_path(), Clock::now() + 10s);
        ASSERT_NE(port, 0) << test_support::slurp(rig.err_path());
    }
    std::string err() const { return test_support::slurp(rig.err_path()); }

    e2e::Rig rig;
    std::optional<test_support::OutputPipe> out;
    std::unique_ptr<test_support::ChildProcess> host;
    unsigned short port = 0;
};

// The pipe takes a page and is full after the first round line; the host
// goes on polling and storing, the page answers, and once the host's own
// buffer is full (8 KiB here, three round lines, so that it fills within the
// run; 1 MiB by default) it says on standard error that it drops lines. When
// the reader comes back, every line it gets is whole, and the count of the
// dropped ones is what is missing from the round lines.
TEST_F(OutputFaultE2e, APipeNobodyReadsHoldsNeitherPollingNorStoringNorThePage) {
    start(200, 4096, {"--output-buffer", "8"});
    ASSERT_EQ(out->capacity(), 4096U);
    // Full: the host writes whole lines only, and the next one does not fit,
    // so what waits in the pipe stays as it is while rounds go on.
    std::size_t full = 0;
    auto since = Clock::now();
    for (const auto full_by = Clock::now() + 15s;
         (full == 0 || Clock::now() - since < 1500ms) && Clock::now() < full_by;) {
        std::this_thread::sleep_for(20ms);
        if (out->waiting() != full) {
            full = out->waiting();
            since = Clock::now();
        }
    }
    ASSERT_GT(full, out->capacity() / 2) << "standard output did not fill";

    // Six seconds with nobody reading: the host's buffer fills too.
    const std::size_t rows_at_full = stored_count(port);
    const unsigned completed_at_full = device_state(port)["stats"]["completed"].asUInt();
    std::size_t rows = rows_at_full;
    unsigned answers = 0;
    for (const auto until = Clock::now() + 6s; Clock::now() < until;) {
        std::this_thread::sleep_for(500ms);
        const Json::Value device = device_state(port);
        ASSERT_FALSE(device.isNull())
            << "the page stopped answering while standard output was full";
        EXPECT_EQ(device["state"], "polling");
        ++answers;
        const std::size_t now_rows = stored_count(port);
        EXPECT_GE(now_rows, rows);
        rows = now_rows;
    }
    EXPECT_EQ(out->waiting(), full) << "nobody read, yet the pipe changed";
    EXPECT_EQ(occurrences(err(), kDropsStart), 1U) << "dropping began, once; " << err();
    // The store kept committing (every 200 ms) while the pipe was full.
    const unsigned completed = device_state(port)["stats"]["completed"].asUInt();
    EXPECT_GE(completed, completed_at_full + 6) << "the host stopped polling";
    EXPECT_GE(rows, rows_at_full + 6) << "the host stopped storing";
    std::cout << "output e2e | pipe full for 6 s: " << completed - completed_at_full
              << " rounds completed, " << rows - rows_at_full << " history rows, " << answers
              << " page answers" << std::endl;

    // The reader comes back: the host says how many lines it dropped.
    std::string text;
    std::smatch stop;
    std::string err_text;
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
        text += out->read_available();
        err_text = err();
        if (std::regex_search(err_text, stop, kDropsStop)) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(stop.empty()) << "no line said how many lines were dropped; " << err_text;
    const unsigned long dropped = std::stoul(stop[1]);
    EXPECT_GT(dropped, 0U);
    EXPECT_EQ(occurrences(err_text, kDropsStart), 1U) << err_text;
    EXPECT_EQ(occurrences(err_text, "standard output: writing again"), 1U) << err_text;

    // What waited in the buffer are the oldest lines: read on for rounds
    // printed after the drops, until the lines are whole; then stop the host.
    text += out->read_to_end(Clock::now() + 1s);
    for (const auto deadline = Clock::now() + 5s;
         (text.empty() || text.back() != '\n') && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        text += out->read_available();
    }
    EXPECT_EQ(host->stop(), 0) << err();
    text = text.substr(0, text.rfind('\n') + 1);
    const std::vector<Json::Value> lines = test_support::json_lines(text);  // throws on a cut line
    unsigned round_lines = 0;
    unsigned other_lines = 0;
    Json::Value last;
    for (const Json::Value& line : lines) {
        if (line["type"] == "round") {
            ++round_lines;
            last = line;
        } else {
            ++other_lines;
        }
    }
    ASSERT_FALSE(last.isNull());
    const Json::Value& stats = last["stats"];
    const unsigned rounds_printed =
        stats["completed"].asUInt() + stats["broken"].asUInt() + stats["restored"].asUInt();
    // The other lines of a quiet steady run (the line coming up, the
    // scenario's alarms raised) come before the first round line, into the
    // pipe; its rounds ask for no report line.
    std::cout << "output e2e | read " << round_lines << " round lines and " << other_lines
              << " others; " << dropped << " dropped" << std::endl;
    EXPECT_EQ(dropped, rounds_printed - round_lines)
        << "round lines up to the last one read: " << rounds_printed << ", read " << round_lines;
}

// `smd-host --json | head -1`: the reader takes one line and goes. The host
// says once that standard output closed, polls and stores on, and a SIGTERM
// still commits every completed round.
TEST_F(OutputFaultE2e, AReaderThatLeavesAfterOneLineEndsTheOutputNotTheHost) {
    start(5000);
    const std::optional<std::string> first = out->read_line(Clock::now() + 10s);
    ASSERT_TRUE(first.has_value()) << err();
    EXPECT_NO_THROW(test_support::json_value(*first));
    out->close_reader();

    ASSERT_TRUE(
        test_support::wait_for_text(rig.err_path(), "standard output: closed (Broken pipe)", 10s))
        << err();
    const unsigned completed_then = device_state(port)["stats"]["completed"].asUInt();
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(host->wait(0ms).has_value()) << "the host ended; " << err();
    EXPECT_GE(device_state(port)["stats"]["completed"].asUInt(), completed_then + 3)
        << "the host stopped polling";

    // No round completes without the controller: the count is final.
    rig.stop_simulator();
    std::this_thread::sleep_for(1500ms);
    const Json::Value device = device_state(port);
    const unsigned completed = device["stats"]["completed"].asUInt();
    EXPECT_EQ(device["stats"]["restored"].asUInt(), 0U);
    EXPECT_EQ(host->stop(), 0) << err();
    EXPECT_EQ(history_count(rig.database()), completed)
        << "history rows against the rounds the host completed";

    const std::string text = err();
    EXPECT_EQ(occurrences(text, "standard output: closed"), 1U) << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex("smd-host: standard output: [0-9]+ lines dropped since it closed")))
        << text;
}

}  // namespace
