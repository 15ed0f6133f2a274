// The upstream link against a real mosquitto broker: smd-host polls the
// simulated controller and forwards its records and signals; a subscriber
// (mosquitto_sub, persistent session) collects what arrives. Label "mqtt".
#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <thread>

#include "drivers/varnok/varnok.h"
#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/fault_rig.h"
#include "tests/e2e/mqtt_rig.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using Line = e2e::OutputTail::Line;

constexpr const char* kSite = "site-a";
constexpr const char* kBase = "smd/site-a";

Json::Value mqtt_config(unsigned short port) {
    Json::Value m(Json::objectValue);
    m["host"] = "127.0.0.1";
    m["port"] = port;
    m["site"] = kSite;
    m["keepalive_s"] = 5;
    m["reconnect_min_ms"] = 200;
    m["reconnect_max_ms"] = 800;
    return m;
}

e2e::HostSettings host_settings(const Json::Value& mqtt) {
    e2e::HostSettings settings;
    settings.extra["mqtt"] = mqtt;
    settings.extra["storage"]["commit_interval_ms"] = 500;
    return settings;
}

std::string record_topic(unsigned data_id) {
    return std::string(kBase) + "/" + std::to_string(data_id) + "/record";
}

std::unique_ptr<test_support::ChildProcess> launch_host(const e2e::Rig& rig,
                                                        const std::string& config,
                                                        const std::vector<std::string>& extra) {
    std::vector<std::string> argv{SMD_HOST, "--json", "--config", config};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<test_support::ChildProcess>(argv, rig.file("host.out"),
                                                        rig.file("host.err"));
}

Json::Value parse_json(const std::string& text) {
    Json::Value v;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors))
        ADD_FAILURE() << "not JSON: " << text;
    return v;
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

// A controller on its cable, a broker and a subscriber on `filter`, and the
// host's configuration pointing at the broker.
struct Site {
    Site(const char* scenario, const std::string& filter) {
        rig.start_simulator(e2e::scenario_path(scenario));
        broker.start();
        subscriber = std::make_unique<e2e::Subscriber>(broker, filter, rig.file("sub.out"));
        config = rig.write_config(settings);
    }

    e2e::Rig rig;
    e2e::Broker broker{rig.file(""), e2e::free_tcp_port()};
    std::unique_ptr<e2e::Subscriber> subscriber;
    const e2e::HostSettings settings = host_settings(mqtt_config(broker.port()));
    std::string config;
};

TEST(MqttE2e, EveryCompletedRoundArrivesOnceAsItsHistoryRowWithConsecutiveNumbers) {
    Site site("mains-failure.json", std::string(kBase) + "/#");
    const e2e::Rig& rig = site.rig;
    const e2e::Subscriber& subscriber = *site.subscriber;
    const e2e::HostSettings& settings = site.settings;
    const std::string& config = site.config;

    auto host = launch_host(rig, config, {"--rounds", "8"});
    ASSERT_EQ(host->wait(30s), 0) << e2e::slurp(rig.file("host.err"));
    const auto rows = e2e::history_rows(rig.database());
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

TEST(MqttE2e, RoundsCompletedWhileTheBrokerIsDownArriveLaterInOrderFlaggedReplayed) {
    Site site("steady.json", std::string(kBase) + "/+/record");
    const e2e::Rig& rig = site.rig;
    e2e::Broker& broker = site.broker;
    const e2e::Subscriber& subscriber = *site.subscriber;
    auto host = launch_host(rig, site.config, {});
    e2e::OutputTail out(rig.file("host.out"), true);
    const std::string topic = record_topic(site.settings.data_id);

    ASSERT_TRUE(subscriber.wait_for(topic, 3, Clock::now() + 15s));
    broker.stop();
    const auto is_link = [](const char* state) {
        return
            [state](const Line& l) { return l.json["type"] == "link" && l.json["state"] == state; };
    };
    const auto down = out.wait_for(is_link("down"), Clock::now() + 15s);
    ASSERT_TRUE(down) << "the host saw the broker go";
    const auto completed_before = [&](std::size_t line) {
        unsigned n = 0;
        for (std::size_t i = 0; i < line; ++i) {
            const Json::Value& j = out.lines()[i].json;
            n += j["type"] == "round" && j["outcome"] == "completed";
        }
        return n;
    };
    // Polling goes on: five more rounds while the broker is away.
    const unsigned at_down = completed_before(*down);
    ASSERT_TRUE(out.wait_for(
        [&](const Line& l) {
            return l.json["type"] == "round" &&
                   l.json["stats"]["completed"].asUInt() >= at_down + 5;
        },
        Clock::now() + 15s, *down));
    broker.start();
    ASSERT_TRUE(broker.wait_for_log("as test-subscriber", Clock::now() + 15s));
    const auto up = out.wait_for(is_link("up"), Clock::now() + 15s, *down);
    ASSERT_TRUE(up) << "the host came back to the broker";
    const unsigned at_up = completed_before(*up);
    ASSERT_TRUE(out.wait_for(
        [&](const Line& l) {
            return l.json["type"] == "round" && l.json["stats"]["completed"].asUInt() >= at_up + 3;
        },
        Clock::now() + 15s, *up));
    EXPECT_EQ(host->stop(), 0);

    const auto rows = e2e::history_rows(rig.database());
    ASSERT_GE(rows.size(), at_up + 3U);
    std::vector<e2e::RecordMessage> arrived;
    for (const auto deadline = Clock::now() + 15s;
         (arrived = first_arrivals(subscriber.on(topic))).size() < rows.size() &&
         Clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
    }
    std::string seqs;
    for (const auto& r : arrived) seqs += std::to_string(r.seq) + (r.replayed ? "r " : " ");
    ASSERT_EQ(arrived.size(), rows.size()) << "every round arrived: " << seqs;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        EXPECT_EQ(arrived[i].seq, i + 1) << "in order";
        EXPECT_EQ(arrived[i].record, rows[i].record);
        if (i + 1 > at_down && i + 1 <= at_up) {
            EXPECT_TRUE(arrived[i].replayed) << "completed while the broker was away";
        }
    }
    EXPECT_FALSE(arrived.back().replayed) << "after the replay, rounds go as they come";
    const std::string err = e2e::slurp(rig.file("host.err"));
    EXPECT_EQ(count_with(err, "mqtt broker"), 3U) << "up, down once, up again:\n" << err;
    EXPECT_EQ(count_with(err, ": down ("), 1U) << err;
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
    const unsigned short port = e2e::free_tcp_port();
    const std::shared_ptr<void> broker = GetParam().broker(rig, port);
    const std::string secret = "not-the-secret-42";
    Json::Value mqtt = mqtt_config(port);
    mqtt["username"] = "site";
    mqtt["password_file"] = rig.write_file("mqtt.secret", secret + "\n");
    const std::string config = rig.write_config(host_settings(mqtt));

    // Past the 5 s a silent broker is given to answer.
    auto host = launch_host(rig, config, {"--rounds", "24"});
    ASSERT_EQ(host->wait(60s), 0);
    const std::string err = e2e::slurp(rig.file("host.err"));
    const std::string out = e2e::slurp(rig.file("host.out"));
    EXPECT_EQ(count_with(err, "mqtt broker"), 1U) << err;
    EXPECT_EQ(count_with(err, GetParam().reason), 1U) << err;
    EXPECT_EQ(count_with(out, "\"type\":\"link\""), 1U);
    EXPECT_EQ(err.find(secret), std::string::npos) << "the password is never shown";
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(e2e::history_rows(rig.database()).size(), 24U) << "polling went on";
}

const Unusable kUnusable[] = {
    {"WrongPassword", "refused",
     [](const e2e::Rig& rig, unsigned short port) -> std::shared_ptr<void> {
         auto b = std::make_shared<e2e::Broker>(
             rig.file(""), port, e2e::BrokerSettings{"site", "the-right-one", false});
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

}  // namespace
