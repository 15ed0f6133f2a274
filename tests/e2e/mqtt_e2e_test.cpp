// The upstream link against a real mosquitto broker: smd-host polls the
// simulated controller and forwards its records and signals; a subscriber
// (mosquitto_sub, persistent session) collects what arrives. Label "mqtt".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "drivers/varnok/varnok.h"
#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/fault_rig.h"
#include "tests/e2e/mqtt_rig.h"
#include "tests/e2e/mqtt_site.h"
#include "tests/support/broker.h"
#include "tests/support/history_rows.h"
#include "tests/support/host_lines.h"
#include "tests/support/ports.h"
#include "tests/support/tcp_relay.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using Line = e2e::OutputTail::Line;
using e2e::completed_at_least;
using e2e::host_settings;
using e2e::mqtt_config;
using e2e::completed_before;
using e2e::kBase;
using e2e::launch_host;
using e2e::link_is;
using e2e::parse_json;
using e2e::Site;

std::string record_topic(unsigned data_id) {
    return std::string(kBase) + "/" + std::to_string(data_id) + "/record";
}

std::size_t count_with(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
    return n;
}

// The first arrival of each sequence number, in order of arrival.
std::vector<e2e::RecordMessage> first_arrivals(const std::vector<e2e::Message>& messages) {
    std::vector<e2e::RecordMessage> out;
    std::map<std::uint32_t, bool> seen;
    for (const e2e::Message& m : messages) {
        e2e::RecordMessage r = e2e::parse_record(m);
        if (seen.emplace(r.seq, true).second) out.push_back(std::move(r));
    }
    return out;
}

// Waits until `count` sequence numbers have arrived on the topic; the first
// arrivals, fewer at the deadline.
std::vector<e2e::RecordMessage> wait_first_arrivals(const e2e::Subscriber& subscriber,
                                                    const std::string& topic, std::size_t count,
                                                    Clock::time_point deadline) {
    std::vector<e2e::RecordMessage> arrived;
    while ((arrived = first_arrivals(subscriber.on(topic))).size() < count &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    return arrived;
}

// "1 2 3r 4r …": the order of arrival, r for replayed.
std::string sequence_text(const std::vector<e2e::RecordMessage>& arrived) {
    std::string seqs;
    for (const auto& r : arrived) seqs += std::to_string(r.seq) + (r.replayed ? "r " : " ");
    return seqs;
}

// What an outage cost, from both ends: the rounds the host completed, the
// record messages it handed to the library (mqtt.log_messages prints one line
// each), what arrived and how often, and the database's outbox at the end.
// Printed and recorded as test properties.
void report_figures(unsigned completed, std::size_t published,
                    const std::vector<e2e::Message>& messages, const e2e::UpstreamTables& tables) {
    const std::size_t unique = first_arrivals(messages).size();
    const std::size_t waiting = tables.outbox_records + tables.outbox_signals;
    const std::uint64_t acknowledged = tables.ever_queued - waiting - tables.dropped;
    std::cout << "[ figures  ] rounds completed " << completed << "; record messages published "
              << published << ", arrived " << messages.size() << " (" << unique << " unique, "
              << messages.size() - unique << " duplicates); outbox: " << tables.ever_queued
              << " messages queued, " << acknowledged << " acknowledged, " << waiting
              << " waiting, " << tables.dropped << " dropped\n"
              << "[ figures  ] arrival order (r: replayed): "
              << sequence_text(first_arrivals(messages)) << std::endl;
    ::testing::Test::RecordProperty("rounds_completed", static_cast<int>(completed));
    ::testing::Test::RecordProperty("records_published", static_cast<int>(published));
    ::testing::Test::RecordProperty("records_arrived", static_cast<int>(messages.size()));
    ::testing::Test::RecordProperty("records_unique", static_cast<int>(unique));
    ::testing::Test::RecordProperty("records_duplicate",
                                    static_cast<int>(messages.size() - unique));
    ::testing::Test::RecordProperty("outbox_queued", static_cast<int>(tables.ever_queued));
    ::testing::Test::RecordProperty("outbox_acknowledged", static_cast<int>(acknowledged));
    ::testing::Test::RecordProperty("outbox_waiting", static_cast<int>(waiting));
}

// Every arrival, duplicates included, is the round its sequence number names.
void expect_duplicates_repeat_their_number(const std::vector<e2e::Message>& messages,
                                           const std::vector<test_support::HistoryRow>& sent) {
    for (const e2e::Message& m : messages) {
        const e2e::RecordMessage r = e2e::parse_record(m);
        ASSERT_GE(r.seq, 1U);
        ASSERT_LE(r.seq, sent.size()) << "a number no round was given";
        EXPECT_EQ(r.record, sent[r.seq - 1].record) << "message " << r.seq << " is its round";
    }
}

TEST(MqttE2e, EveryCompletedRoundArrivesOnceAsItsHistoryRowWithConsecutiveNumbers) {
    Site site("mains-failure.json", std::string(kBase) + "/#");
    const e2e::Rig& rig = site.rig;
    const e2e::Subscriber& subscriber = *site.subscriber;
    const e2e::HostSettings& settings = site.settings;
    const std::string& config = site.config;

    auto host = launch_host(rig, config, {"--rounds", "8"});
    ASSERT_EQ(host->wait(30s), 0) << test_support::slurp(rig.file("host.err"));
    const auto rows = test_support::history_rows(rig.database());
    ASSERT_EQ(rows.size(), 8U);
    const std::string topic = record_topic(settings.data_id);
    ASSERT_TRUE(subscriber.wait_for(topic, rows.size(), Clock::now() + 10s));
    ASSERT_TRUE(subscriber.wait_for(std::string(kBase) + "/status", 2, Clock::now() + 10s));

    const std::vector<e2e::Message> records = subscriber.on(topic);
    ASSERT_EQ(records.size(), rows.size()) << "one message per round, none twice";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const e2e::RecordMessage r = e2e::parse_record(records[i]);
        EXPECT_EQ(r.seq, i + 1);
        EXPECT_EQ(r.type, static_cast<unsigned>(kVarnokRecordType));
        EXPECT_FALSE(r.replayed) << "sent as it came";
        EXPECT_EQ(r.record, rows[i].record) << "record " << i + 1;
    }

    // Every raise and clear the host printed arrives as a signal, in order.
    std::vector<Json::Value> printed;
    for (const Json::Value& line : rig.host_lines()) {
        if (line["type"] == "signal") printed.push_back(line);
    }
    ASSERT_FALSE(printed.empty()) << "the scenario raises alarms";
    const auto signals =
        subscriber.on(std::string(kBase) + "/" + std::to_string(settings.data_id) + "/signal");
    ASSERT_EQ(signals.size(), printed.size());
    for (std::size_t i = 0; i < signals.size(); ++i) {
        const Json::Value s = parse_json(signals[i].text());
        EXPECT_EQ(s["key"], printed[i]["key"]);
        EXPECT_EQ(s["code"], printed[i]["code"]);
        EXPECT_EQ(s["raised"].asBool(), printed[i]["change"] == "raise");
        EXPECT_EQ(s["seq"].asUInt(), i + 1);
        EXPECT_FALSE(s["replayed"].asBool());
    }

    const auto status = subscriber.on(std::string(kBase) + "/status");
    EXPECT_EQ(status.front().text(), "online");
    EXPECT_EQ(status.back().text(), "offline") << "said before a clean stop";
    const auto comm =
        subscriber.on(std::string(kBase) + "/" + std::to_string(settings.data_id) + "/comm_lost");
    ASSERT_FALSE(comm.empty());
    EXPECT_FALSE(parse_json(comm.back().text())["lost"].asBool());
}

// Checks the first arrivals against the rounds sent (history rows without
// restores): every one arrived, in order, numbered from 1, equal to its row;
// flagged replayed as `replayed(seq)` says (nothing: either way).
void expect_every_round_arrived(const std::vector<e2e::RecordMessage>& arrived,
                                const std::vector<test_support::HistoryRow>& sent,
                                const std::function<std::optional<bool>(std::uint32_t)>& replayed) {
    ASSERT_EQ(arrived.size(), sent.size()) << "every round arrived: " << sequence_text(arrived);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1) + " of " + sequence_text(arrived));
        EXPECT_EQ(arrived[i].seq, i + 1) << "in order";
        EXPECT_EQ(arrived[i].type, static_cast<unsigned>(kVarnokRecordType));
        EXPECT_EQ(arrived[i].record, sent[i].record);
        if (const std::optional<bool> expected = replayed(arrived[i].seq)) {
            EXPECT_EQ(arrived[i].replayed, *expected)
                << (*expected ? "completed while the broker was away" : "sent as it came");
        }
    }
}

// The outbox is empty once the replay is done: the broker acknowledged every
// message, and no more numbers were given than rounds were sent.
void expect_everything_acknowledged(const e2e::UpstreamTables& tables, std::size_t sent) {
    EXPECT_EQ(tables.outbox_records, 0U) << "a record not acknowledged";
    EXPECT_EQ(tables.outbox_signals, 0U) << "a signal not acknowledged";
    EXPECT_EQ(tables.dropped, 0U);
    EXPECT_EQ(tables.last_record_seq, sent) << "one number per round sent";
}

// With a long commit interval every round after the first (whose alarms
// commit it at once) waits for the stop's commit: several windows of
// unacknowledged messages, all of which the clean stop sends before
// `offline` as the broker's acknowledgements come.
TEST(MqttE2e, ACleanStopSendsEveryWaitingMessageAndEmptiesTheOutbox) {
    Site site("steady.json", std::string(kBase) + "/#");
    site.settings.poll_ms = 20;
    site.settings.extra["storage"]["commit_interval_ms"] = 60000;
    site.config = site.rig.write_config(site.settings);
    constexpr unsigned kRounds = 45;  // more than two windows wait for the stop
    auto host = launch_host(site.rig, site.config, {"--rounds", std::to_string(kRounds)});
    ASSERT_EQ(host->wait(30s), 0) << test_support::slurp(site.rig.file("host.err"));

    const auto rows = test_support::history_rows(site.rig.database());
    ASSERT_EQ(rows.size(), kRounds);
    expect_everything_acknowledged(e2e::upstream_tables(site.rig.database(), site.settings.data_id),
                                   rows.size());
    const std::string topic = record_topic(site.settings.data_id);
    const auto arrived =
        wait_first_arrivals(*site.subscriber, topic, rows.size(), Clock::now() + 10s);
    expect_every_round_arrived(arrived, rows, [](std::uint32_t seq) -> std::optional<bool> {
        if (seq == 1) return std::nullopt;  // committed at once: perhaps before the link was up
        return false;
    });
    EXPECT_EQ(site.subscriber->on(topic).size(), rows.size()) << "none twice";
    const auto messages = site.subscriber->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().topic, std::string(kBase) + "/status");
    EXPECT_EQ(messages.back().text(), "offline") << "the last word, after every record";
}

// A path that breaks under the stop at the host's end only (through a
// relay that freezes the connection, then resets the host's end of it):
// the broker keeps the old connection, and would say nothing for one and a
// half keepalives (90 s here). The host says "offline" itself, over a fresh
// connection, within its second.
TEST(MqttE2e, ACleanStopSaysOfflineOverAFreshConnectionWhereTheLastOneBroke) {
    Site site("steady.json");
    std::unique_ptr<test_support::TcpRelay> relay;
    site.open(std::string(kBase) + "/status", {}, [&](Json::Value& m) {
        relay = std::make_unique<test_support::TcpRelay>(
            static_cast<unsigned short>(m["port"].asUInt()));
        m["port"] = relay->port();
        m["keepalive_s"] = 60;
    });
    const std::string status = std::string(kBase) + "/status";
    auto host = launch_host(site.rig, site.config, {});
    ASSERT_TRUE(site.subscriber->wait_for(status, 1, Clock::now() + 15s));
    ASSERT_EQ(site.subscriber->on(status).back().text(), "online");

    relay->freeze();
    ASSERT_EQ(kill(host->pid(), SIGTERM), 0);
    std::this_thread::sleep_for(300ms);  // the goodbye waits for the frozen broker
    relay->reset_frozen_clients();
    EXPECT_EQ(host->wait(10s), 0);
    EXPECT_TRUE(site.subscriber->wait_for(status, 2, Clock::now() + 3s))
        << "no word from the host:\n" << test_support::slurp(site.rig.file("host.err"));
    EXPECT_EQ(site.subscriber->on(status).back().text(), "offline");
}

TEST(MqttE2e, RoundsCompletedWhileTheBrokerIsDownArriveLaterInOrderFlaggedReplayed) {
    Site site("steady.json");
    site.open(std::string(kBase) + "/+/record", {},
              [](Json::Value& m) { m["log_messages"] = true; });
    const e2e::Rig& rig = site.rig;
    test_support::Broker& broker = *site.broker;
    const e2e::Subscriber& subscriber = *site.subscriber;
    auto host = launch_host(rig, site.config, {});
    e2e::OutputTail out(rig.file("host.out"), true);
    const std::string topic = record_topic(site.settings.data_id);

    ASSERT_TRUE(subscriber.wait_for(topic, 3, Clock::now() + 15s));
    broker.stop();
    const auto down = out.wait_for(link_is("down"), Clock::now() + 15s);
    ASSERT_TRUE(down) << "the host saw the broker go";
    // Polling goes on: five more rounds while the broker is away.
    const unsigned at_down = completed_before(out, *down);
    ASSERT_TRUE(out.wait_for(completed_at_least(at_down + 5), Clock::now() + 15s, *down));
    broker.start();
    ASSERT_TRUE(broker.wait_for_log("as test-subscriber", Clock::now() + 15s));
    const auto up = out.wait_for(link_is("up"), Clock::now() + 15s, *down);
    ASSERT_TRUE(up) << "the host came back to the broker";
    const unsigned at_up = completed_before(out, *up);
    ASSERT_TRUE(out.wait_for(completed_at_least(at_up + 3), Clock::now() + 15s, *up));
    EXPECT_EQ(host->stop(), 0);

    const auto rows = test_support::history_rows(rig.database());
    ASSERT_GE(rows.size(), at_up + 3U);
    const auto arrived = wait_first_arrivals(subscriber, topic, rows.size(), Clock::now() + 15s);
    expect_every_round_arrived(arrived, rows, [&](std::uint32_t seq) -> std::optional<bool> {
        if (seq > at_down && seq <= at_up) return true;
        if (seq > at_up) return false;  // after the replay, rounds go as they come
        return std::nullopt;            // sent before the broker went: it may have missed it
    });
    expect_duplicates_repeat_their_number(subscriber.on(topic), rows);
    const std::string err = test_support::slurp(rig.file("host.err"));
    EXPECT_EQ(count_with(err, "mqtt broker"), 3U) << "up, down once, up again:\n" << err;
    EXPECT_EQ(count_with(err, ": down ("), 1U) << err;

    const e2e::UpstreamTables tables = e2e::upstream_tables(rig.database(), site.settings.data_id);
    report_figures(static_cast<unsigned>(rows.size()), count_with(err, "/record "),
                   subscriber.on(topic), tables);
    expect_everything_acknowledged(tables, rows.size());
}

// The host stopped and started again while the broker is away: the outbox
// and the sequence numbers are in the database, so nothing is lost or
// numbered twice across the restart.
TEST(MqttE2e, AHostRestartedWhileTheBrokerIsDownLosesNoRoundAndNumbersOn) {
    Site site("steady.json");
    site.open(std::string(kBase) + "/+/record", {},
              [](Json::Value& m) { m["log_messages"] = true; });
    const e2e::Rig& rig = site.rig;
    test_support::Broker& broker = *site.broker;
    const e2e::Subscriber& subscriber = *site.subscriber;
    const std::string topic = record_topic(site.settings.data_id);
    constexpr unsigned kAway = 4;  // rounds each run completes while the broker is away

    auto first = launch_host(rig, site.config, {}, "host-1");
    e2e::OutputTail out1(rig.file("host-1.out"), true);
    ASSERT_TRUE(subscriber.wait_for(topic, 3, Clock::now() + 15s));
    broker.stop();
    const auto down = out1.wait_for(link_is("down"), Clock::now() + 15s);
    ASSERT_TRUE(down) << "the host saw the broker go";
    const unsigned at_down = completed_before(out1, *down);
    ASSERT_TRUE(out1.wait_for(completed_at_least(at_down + kAway), Clock::now() + 15s, *down));
    ASSERT_EQ(first->stop(), 0) << "SIGTERM ends the host cleanly";
    const std::size_t first_rows = test_support::history_rows(rig.database()).size();

    // Started again, the broker still away: it restores from the cache and polls on.
    auto second = launch_host(rig, site.config, {}, "host-2");
    e2e::OutputTail out2(rig.file("host-2.out"), true);
    ASSERT_TRUE(out2.wait_for(completed_at_least(kAway), Clock::now() + 15s));
    EXPECT_FALSE(out2.wait_for(link_is("up"), Clock::now())) << "nothing to connect to";
    broker.start();
    ASSERT_TRUE(broker.wait_for_log("as test-subscriber", Clock::now() + 15s));
    const auto up = out2.wait_for(link_is("up"), Clock::now() + 15s);
    ASSERT_TRUE(up) << "the host came to the broker";
    const unsigned at_up = completed_before(out2, *up);
    ASSERT_TRUE(out2.wait_for(completed_at_least(at_up + 3), Clock::now() + 15s, *up));
    EXPECT_EQ(second->stop(), 0);

    // The second run's first row is its restore from the cache: stored, not
    // sent again. Every other row is a round sent.
    const auto rows = test_support::history_rows(rig.database());
    ASSERT_GT(rows.size(), first_rows + at_up + 3);
    const auto restore = std::find_if(out2.lines().begin(), out2.lines().end(),
                                      [](const Line& l) { return l.json["type"] == "round"; });
    ASSERT_NE(restore, out2.lines().end());
    EXPECT_EQ(restore->json["outcome"], "restored");
    EXPECT_EQ(e2e::from_hex(restore->json["record"].asString()), rows[first_rows].record);
    std::vector<test_support::HistoryRow> sent = rows;
    sent.erase(sent.begin() + static_cast<std::ptrdiff_t>(first_rows));

    const auto arrived = wait_first_arrivals(subscriber, topic, sent.size(), Clock::now() + 15s);
    const auto second_run = static_cast<std::uint32_t>(first_rows);  // numbers of run 2 above it
    expect_every_round_arrived(arrived, sent, [&](std::uint32_t seq) -> std::optional<bool> {
        if (seq > at_down && seq <= second_run + at_up) return true;  // across the restart
        if (seq > second_run + at_up) return false;
        return std::nullopt;
    });
    expect_duplicates_repeat_their_number(subscriber.on(topic), sent);

    const std::string err1 = test_support::slurp(rig.file("host-1.err"));
    const std::string err2 = test_support::slurp(rig.file("host-2.err"));
    EXPECT_EQ(count_with(err1, "mqtt broker"), 2U) << "up, then down:\n" << err1;
    EXPECT_EQ(count_with(err2, "mqtt broker"), 2U) << "down, then up:\n" << err2;
    const e2e::UpstreamTables tables = e2e::upstream_tables(rig.database(), site.settings.data_id);
    report_figures(static_cast<unsigned>(sent.size()),
                   count_with(err1, "/record ") + count_with(err2, "/record "),
                   subscriber.on(topic), tables);
    expect_everything_acknowledged(tables, sent.size());
}

// The outbox message's fields.
struct OutboxReport {
    std::uint64_t size;
    std::string oldest;  // empty for null
    std::uint64_t dropped;
    std::uint64_t ignored_requests;
};

OutboxReport outbox_report(const e2e::Message& m) {
    const Json::Value v = parse_json(m.text());
    EXPECT_EQ(v.getMemberNames(),
              (std::vector<std::string>{"dropped", "ignored_requests", "oldest", "size"}))
        << m.text();
    return {v["size"].asUInt64(), v["oldest"].isNull() ? "" : v["oldest"].asString(),
            v["dropped"].asUInt64(), v["ignored_requests"].asUInt64()};
}

// The request topic: "state" has the host say its state again at once
// (status, the device's comm_lost, its newest record under the number it
// went out with, flagged replayed, and the outbox); anything else, and
// "state" again within 10 s of an answer, is ignored and counted, the count
// showing in the next answer's outbox message. (The 10 s bound to the
// millisecond is tested with a clock of the test's in
// tests/monitor/upstream/state_requests_test.cpp.)
TEST(MqttE2e, AStateRequestIsAnsweredAtMostOncePerTenSecondsAndTheRestCounted) {
    Site site("steady.json", std::string(kBase) + "/#");
    const e2e::Subscriber& subscriber = *site.subscriber;
    auto host = launch_host(site.rig, site.config, {});
    const std::string base(kBase);
    const std::string device = base + "/" + std::to_string(site.settings.data_id);
    const std::string status = base + "/status", outbox = base + "/outbox",
                      comm = device + "/comm_lost", record = device + "/record",
                      request = base + "/request";
    ASSERT_TRUE(subscriber.wait_for(outbox, 1, Clock::now() + 15s)) << "said after the connect";
    ASSERT_TRUE(subscriber.wait_for(record, 2, Clock::now() + 15s));
    ASSERT_TRUE(subscriber.wait_for(comm, 1, Clock::now() + 5s));
    EXPECT_EQ(outbox_report(subscriber.on(outbox).front()).ignored_requests, 0U);
    const std::size_t statuses = subscriber.on(status).size();
    const std::size_t comms = subscriber.on(comm).size();

    site.broker->publish(request, "state");
    ASSERT_TRUE(subscriber.wait_for(outbox, 2, Clock::now() + 10s)) << "the request is answered";
    const auto answered = Clock::now();
    ASSERT_TRUE(subscriber.wait_for(status, statuses + 1, Clock::now() + 5s));
    ASSERT_TRUE(subscriber.wait_for(comm, comms + 1, Clock::now() + 5s));
    EXPECT_EQ(subscriber.on(status).back().text(), "online");
    EXPECT_FALSE(parse_json(subscriber.on(comm).back().text())["lost"].asBool());
    EXPECT_EQ(outbox_report(subscriber.on(outbox).back()).ignored_requests, 0U);
    // The newest record again, flagged replayed, as it first went out.
    std::vector<e2e::RecordMessage> replays;
    for (const e2e::Message& m : subscriber.on(record)) {
        if (e2e::parse_record(m).replayed) replays.push_back(e2e::parse_record(m));
    }
    ASSERT_EQ(replays.size(), 1U) << "one record repeated";
    const std::uint32_t seq = replays[0].seq;
    std::optional<e2e::RecordMessage> first;
    for (const auto deadline = Clock::now() + 5s; !first && Clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        for (const e2e::Message& m : subscriber.on(record)) {
            const e2e::RecordMessage r = e2e::parse_record(m);
            if (r.seq == seq && !r.replayed) first = r;
        }
    }
    ASSERT_TRUE(first) << "record " << seq << " went out before";
    EXPECT_EQ(replays[0].record, first->record);

    // Ignored: another word, a payload past 64 bytes, and "state" 9 s
    // after the answer (a little more on the host's clock, which saw the
    // answer first, but well within 10 s).
    site.broker->publish(request, "State");
    site.broker->publish(request, std::string(65, 's'));
    std::this_thread::sleep_until(answered + 9s);
    site.broker->publish(request, "state");
    std::this_thread::sleep_until(answered + 10500ms);
    EXPECT_EQ(subscriber.on(outbox).size(), 2U) << "nothing answered within 10 s";
    EXPECT_EQ(subscriber.on(status).size(), statuses + 1);
    site.broker->publish(request, "state");
    ASSERT_TRUE(subscriber.wait_for(outbox, 3, Clock::now() + 10s)) << "answered after 10 s";
    EXPECT_EQ(outbox_report(subscriber.on(outbox).back()).ignored_requests, 3U);
    EXPECT_EQ(host->stop(), 0);
}

// The outbox topic after a connect: what waits, since when, and what the
// bound dropped while the broker was away, as the database counts it.
TEST(MqttE2e, TheOutboxMessageAfterAConnectSaysWhatWaitsAndWhatTheBoundDropped) {
    Site site("steady.json");
    site.open(std::string(kBase) + "/outbox", {}, [](Json::Value& m) { m["outbox_limit"] = 3; });
    const std::string outbox = std::string(kBase) + "/outbox";
    auto host = launch_host(site.rig, site.config, {});
    e2e::OutputTail out(site.rig.file("host.out"), true);
    ASSERT_TRUE(site.subscriber->wait_for(outbox, 1, Clock::now() + 15s));
    const OutboxReport at_start = outbox_report(site.subscriber->on(outbox).front());
    EXPECT_EQ(at_start.dropped, 0U);

    site.broker->stop();
    const auto down = out.wait_for(link_is("down"), Clock::now() + 15s);
    ASSERT_TRUE(down);
    // Eight rounds while the broker is away: five of their records over the bound.
    ASSERT_TRUE(out.wait_for(completed_at_least(completed_before(out, *down) + 8),
                             Clock::now() + 15s, *down));
    site.broker->start();
    // The subscriber's own reconnect brings the retained message of before
    // again (flagged retained): the host's new one is the next live one.
    const auto live = [&] {
        std::vector<e2e::Message> messages;
        for (e2e::Message& m : site.subscriber->on(outbox)) {
            if (!m.retained) messages.push_back(std::move(m));
        }
        return messages;
    };
    for (const auto deadline = Clock::now() + 15s; live().size() < 2 && Clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(live().size(), 2U) << "said after the connect";
    EXPECT_EQ(host->stop(), 0);

    const OutboxReport back = outbox_report(live()[1]);
    EXPECT_LE(back.size, 3U) << "the bound";
    EXPECT_GE(back.size, 1U) << "what waited for the broker";
    EXPECT_NE(back.oldest, "") << "the time of the oldest waiting";
    EXPECT_GE(back.dropped, 5U);
    EXPECT_EQ(back.dropped,
              e2e::upstream_tables(site.rig.database(), site.settings.data_id).dropped)
        << "as the database counts them";
}

// A broker the host cannot use: one clear line, and polling and storing go
// on with every record kept in the outbox.
struct Unusable {
    const char* name;
    const char* reason;  // in the one line on standard error
    std::function<std::shared_ptr<void>(const e2e::Rig&, unsigned short)> broker;
};

std::ostream& operator<<(std::ostream& os, const Unusable& u) {
    return os << u.name;
}

class MqttUnusable : public ::testing::TestWithParam<Unusable> {};

TEST_P(MqttUnusable, OneClearLineAndPollingGoesOn) {
    e2e::Rig rig;
    rig.start_simulator(e2e::scenario_path("steady.json"));
    const unsigned short port = test_support::free_tcp_port();
    const std::shared_ptr<void> broker = GetParam().broker(rig, port);
    const std::string secret = "not-the-secret-42";
    Json::Value mqtt = mqtt_config(port);
    mqtt["username"] = "site";
    mqtt["password_file"] = rig.write_file("mqtt.secret", secret + "\n");
    const std::string config = rig.write_config(host_settings(mqtt));

    // Past the 5 s a silent broker is given to answer.
    auto host = launch_host(rig, config, {"--rounds", "24"});
    ASSERT_EQ(host->wait(60s), 0);
    const std::string err = test_support::slurp(rig.file("host.err"));
    const std::string out = test_support::slurp(rig.file("host.out"));
    EXPECT_EQ(count_with(err, "mqtt broker"), 1U) << err;
    EXPECT_EQ(count_with(err, GetParam().reason), 1U) << err;
    EXPECT_EQ(count_with(out, "\"type\":\"link\""), 1U);
    EXPECT_EQ(err.find(secret), std::string::npos) << "the password is never shown";
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(test_support::history_rows(rig.database()).size(), 24U) << "polling went on";
    const e2e::UpstreamTables tables =
        e2e::upstream_tables(rig.database(), e2e::HostSettings{}.data_id);
    EXPECT_EQ(tables.outbox_records, 24U) << "every record kept for later";
    EXPECT_EQ(tables.last_record_seq, 24U);
}

const Unusable kUnusable[] = {
    {"WrongPassword", "refused",
     [](const e2e::Rig& rig, unsigned short port) -> std::shared_ptr<void> {
         auto b = std::make_shared<test_support::Broker>(
             rig.file(""), port,
             test_support::BrokerSettings{test_support::BrokerLogin{"site", "the-right-one"}, false,
                                          std::nullopt});
         b->start();
         return b;
     }},
    {"NothingListening", "Connection refused",
     [](const e2e::Rig&, unsigned short) -> std::shared_ptr<void> { return nullptr; }},
    {"SilentBroker", "no answer within 5 s",
     [](const e2e::Rig&, unsigned short port) -> std::shared_ptr<void> {
         return std::make_shared<e2e::SilentListener>(port);
     }},
};

INSTANTIATE_TEST_SUITE_P(Brokers, MqttUnusable, ::testing::ValuesIn(kUnusable),
                         [](const auto& row) { return std::string(row.param.name); });

// TLS: a broker with a TLS listener whose certificate a throwaway CA signed;
// the subscriber uses the same broker's plain listener.
struct TlsCase {
    const char* name;
    const char* cert_name;  // the certificate's common name
    const char* alt_names;  // its subjectAltName
    bool insecure;          // the host's tls.insecure
};

std::ostream& operator<<(std::ostream& os, const TlsCase& c) {
    return os << c.name;
}

// A broker whose TLS listener shows a certificate for `c.cert_name`, and the
// host configured with the CA (and `insecure`) to reach it there.
void open_tls(Site& site, const TlsCase& c) {
    const e2e::TestCa ca(site.rig.file("tls"));
    const e2e::TestCa::Issued cert = ca.issue(c.cert_name, c.alt_names);
    unsigned short tls_port = test_support::free_tcp_port();
    test_support::BrokerSettings broker;
    broker.tls = test_support::TlsListener{tls_port, ca.ca_file(), cert.cert_file, cert.key_file};
    site.open(std::string(kBase) + "/#", broker, [&](Json::Value& m) {
        m["port"] = tls_port;
        m["tls"]["ca_file"] = ca.ca_file();
        if (c.insecure) m["tls"]["insecure"] = true;
    });
}

class MqttTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(MqttTls, RecordsArriveOverTlsAsTheirHistoryRows) {
    Site site("steady.json");
    open_tls(site, GetParam());
    const e2e::Rig& rig = site.rig;
    auto host = launch_host(rig, site.config, {"--rounds", "4"});
    ASSERT_EQ(host->wait(30s), 0) << test_support::slurp(rig.file("host.err"));

    const auto rows = test_support::history_rows(rig.database());
    ASSERT_EQ(rows.size(), 4U);
    const std::string topic = record_topic(site.settings.data_id);
    const auto arrived =
        wait_first_arrivals(*site.subscriber, topic, rows.size(), Clock::now() + 10s);
    expect_every_round_arrived(arrived, rows, [](std::uint32_t) { return false; });
    EXPECT_EQ(site.subscriber->on(topic).size(), rows.size()) << "none twice";
    const std::string err = test_support::slurp(rig.file("host.err"));
    EXPECT_EQ(count_with(err, "mqtt broker"), 1U) << err;
    EXPECT_EQ(count_with(err, "mqtt broker 127.0.0.1:" +
                                  site.settings.extra["mqtt"]["port"].asString() + ": up"),
              1U)
        << "over the TLS listener:\n"
        << err;
    EXPECT_EQ(e2e::upstream_tables(rig.database(), site.settings.data_id).outbox_records, 0U);
}

const TlsCase kReachable[] = {
    {"CertificateForTheAddress", "localhost", "DNS:localhost,IP:127.0.0.1", false},
    {"OtherNameButInsecure", "elsewhere.invalid", "DNS:elsewhere.invalid", true},
};

INSTANTIATE_TEST_SUITE_P(Brokers, MqttTls, ::testing::ValuesIn(kReachable),
                         [](const auto& row) { return std::string(row.param.name); });

// A certificate for another name is refused, however often the host tries:
// one line naming the check, and polling and storing go on.
TEST(MqttTlsE2e, ACertificateForAnotherNameIsRefusedAndPollingGoesOn) {
    Site site("steady.json");
    open_tls(site, {"OtherName", "elsewhere.invalid", "DNS:elsewhere.invalid", false});
    const e2e::Rig& rig = site.rig;
    const std::string tls_port = site.settings.extra["mqtt"]["port"].asString();
    auto host = launch_host(rig, site.config, {"--rounds", "12"});
    ASSERT_EQ(host->wait(30s), 0) << test_support::slurp(rig.file("host.err"));

    const std::string err = test_support::slurp(rig.file("host.err"));
    EXPECT_EQ(count_with(err, "mqtt broker"), 1U) << err;
    EXPECT_EQ(count_with(err, "mqtt broker 127.0.0.1:" + tls_port +
                                  ": down (TLS: host name verification failed: the broker's "
                                  "certificate is not for 127.0.0.1)"),
              1U)
        << err;
    EXPECT_EQ(count_with(test_support::slurp(rig.file("host.out")), "\"type\":\"link\""), 1U);
    const std::string broker_log = test_support::slurp(site.broker->log_path());
    EXPECT_GE(count_with(broker_log, "on port " + tls_port + "."), 2U)
        << "tried again, and refused again:\n"
        << broker_log;
    EXPECT_EQ(count_with(broker_log, "as smd-host-site-a"), 0U) << "never got in";

    const auto rows = test_support::history_rows(rig.database());
    EXPECT_EQ(rows.size(), 12U) << "polling went on";
    EXPECT_TRUE(site.subscriber->on(record_topic(site.settings.data_id)).empty());
    EXPECT_EQ(e2e::upstream_tables(rig.database(), site.settings.data_id).outbox_records, 12U)
        << "every record kept for a broker it can trust";
}

// A CA file that is not there is a configuration fault: refused at start,
// naming the key and the file, before the database is opened.
TEST(MqttTlsE2e, AMissingCaFileIsRefusedAtStart) {
    e2e::Rig rig;
    Json::Value mqtt = mqtt_config(test_support::free_tcp_port());
    const std::string missing = rig.file("no-such-ca.pem");
    mqtt["tls"]["ca_file"] = missing;
    const std::string config = rig.write_config(host_settings(mqtt));
    auto host = launch_host(rig, config, {"--rounds", "2"});
    ASSERT_EQ(host->wait(10s), 1);
    const std::string err = test_support::slurp(rig.file("host.err"));
    EXPECT_EQ(test_support::without_time(err), "smd-host: " + config + ": mqtt.tls: ca_file " + missing + " cannot be read\n");
    struct stat st;
    EXPECT_NE(stat(rig.database().c_str(), &st), 0) << "no database made";
}

}  // namespace
