// The values topic and the Home Assistant discovery configs against a real
// mosquitto broker: smd-host polls the simulated controller, subscribers
// (mosquitto_sub) collect what arrives and what the broker retains. Label
// "mqtt".
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "tests/e2e/mqtt_site.h"
#include "tests/support/history_rows.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::kBase;
using e2e::launch_host;
using e2e::parse_json;
using e2e::Site;

// The tests take their expected counts from this list: five keys mean five numbers in a values
// message and, with the problem sensor, six discovery configs per device. Keep the names in step
// with the units set in open_site and the topics spelled out below.
const std::vector<std::string> kShown = {"battery_voltage", "l1_n", "rpm", "run_hours",
                                         "genset_kwh"};

// For data id 4242 this is kBase followed by "/4242/values"; the "+/values" filters used below
// match it for any data id.
std::string values_topic(unsigned data_id) {
    return std::string(kBase) + "/" + std::to_string(data_id) + "/values";
}

// The shown keys with units; the site opened on `filter`, the "mqtt" object adjusted.
void open_site(Site& site, const std::string& filter,
               const std::function<void(Json::Value&)>& adjust = nullptr) {
    site.open(filter, {}, adjust);
    site.settings.show = kShown;
    site.settings.device_extra["units"]["battery_voltage"] = "V";
    site.settings.device_extra["units"]["run_hours"] = "h";
    site.settings.device_extra["units"]["genset_kwh"] = "kWh";
    // Written after the settings above, because the host is launched with this file and later
    // changes to site.settings do not reach it until it is written again.
    site.config = site.rig.write_config(site.settings);
}

// Keeps the printed order, so that index i can be compared with history row i and with the i-th
// message on the values topic.
std::vector<Json::Value> completed_round_lines(const e2e::Rig& rig) {
    std::vector<Json::Value> out;
    for (const Json::Value& line : rig.host_lines()) {
        if (line["type"] == "round" && line["outcome"] == "completed") out.push_back(line);
    }
    return out;
}

// What a subscriber connecting now gets: the broker's retained messages.
std::vector<e2e::Message> retained_now(const Site& site, const std::string& filter,
                                       std::size_t expected, const std::string& name) {
    // Needs a name of its own within the test, as the output file is named after it.
    const e2e::Subscriber late(*site.broker, filter, site.rig.file(name + ".out"), name);
    // Running out of time is no failure here: the messages so far are returned, and the caller has
    // to check their number.
    const auto deadline = Clock::now() + 10s;
    while (late.messages().size() < expected && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);  // anything beyond `expected` shows too
    return late.messages();
}

TEST(ValuesE2e, EachCompletedRoundSendsItsRoundLinesNumbersAndTheBrokerKeepsTheLast) {
    Site site("mains-failure.json");
    open_site(site, std::string(kBase) + "/+/values");
    auto host = launch_host(site.rig, site.config, {"--rounds", "6"});
    ASSERT_EQ(host->wait(30s), 0) << test_support::slurp(site.rig.file("host.err"));

    const std::vector<Json::Value> rounds = completed_round_lines(site.rig);
    const auto rows = test_support::history_rows(site.rig.database());
    ASSERT_EQ(rounds.size(), 6U);
    ASSERT_EQ(rows.size(), rounds.size());
    const std::string topic = values_topic(site.settings.data_id);
    // The host has already ended, but its last messages may still be on their way through the
    // broker and mosquitto_sub to the subscriber's file.
    ASSERT_TRUE(site.subscriber->wait_for(topic, rounds.size(), Clock::now() + 10s));
    const std::vector<e2e::Message> sent = site.subscriber->on(topic);
    ASSERT_EQ(sent.size(), rounds.size()) << "one message per completed round";
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        const Json::Value v = parse_json(sent[i].text());
        // Each message is held against two independent records of the same round: the host's
        // printed line for the numbers, the history row for the time. The equal counts asserted
        // above make the shared index valid.
        EXPECT_EQ(v["values"], rounds[i]["values"]);
        EXPECT_EQ(v["refused"], rounds[i]["refused"]);
        EXPECT_EQ(v["values"].size(), kShown.size()) << "every shown key";
        EXPECT_EQ(v["time"], rows[i].time) << "the round's UTC time";
        EXPECT_EQ(v["data_id"].asUInt(), site.settings.data_id);
        EXPECT_EQ(v["state"], "polling");
        EXPECT_EQ(v["age_s"], 0) << "sent as the round completed";
        EXPECT_EQ(v["units"]["battery_voltage"], "V");
        distinct.insert(v["values"].toStyledString());
    }
    // If all rounds had the same numbers, a message carrying another round's values would pass the
    // loop above unnoticed.
    EXPECT_GT(distinct.size(), 1U) << "the scenario moves the values: the comparison can fail";

    const auto kept = retained_now(site, std::string(kBase) + "/+/values", 1, "late");
    ASSERT_EQ(kept.size(), 1U);
    // The broker sets the retain flag when it delivers a stored message to a new subscription, so
    // this shows that the message was kept and not just passed on live.
    EXPECT_TRUE(kept[0].retained);
    EXPECT_EQ(kept[0].text(), sent.back().text()) << "the last round's message, kept";
    std::cout << "[ figures  ] one values message with " << kShown.size() << " keys: "
              << sent.back().payload.size() << " bytes: " << sent.back().text() << std::endl;
    ::testing::Test::RecordProperty("values_message_bytes",
                                    static_cast<int>(sent.back().payload.size()));
}

// Rounds go on while the broker is away; when it is back the host sends the
// newest values, so no message older than one sent before is ever retained
// or arrives after it.
TEST(ValuesE2e, AfterABrokerOutageTheRetainedValuesAreTheNewest) {
    Site site("mains-failure.json");
    open_site(site, std::string(kBase) + "/+/values");
    auto host = launch_host(site.rig, site.config, {});
    e2e::OutputTail out(site.rig.file("host.out"), true);
    const std::string topic = values_topic(site.settings.data_id);

    // Three messages before the broker stops show that the link was up and values were flowing, so
    // the "down" awaited next is a real loss of the connection.
    ASSERT_TRUE(site.subscriber->wait_for(topic, 3, Clock::now() + 15s));
    site.broker->stop();
    const auto down = out.wait_for(e2e::link_is("down"), Clock::now() + 15s);
    ASSERT_TRUE(down);
    const unsigned at_down = e2e::completed_before(out, *down);
    // Makes sure that rounds complete during the outage: with 3 completed at the "down" line, this
    // waits for 7. Their values are the ones that could wrongly turn up late.
    ASSERT_TRUE(out.wait_for(e2e::completed_at_least(at_down + 4), Clock::now() + 15s, *down));
    site.broker->start();
    // The search starts from the "down" line, so that the "up" of the first connection is not
    // taken for the reconnection.
    const auto up = out.wait_for(e2e::link_is("up"), Clock::now() + 15s, *down);
    ASSERT_TRUE(up);
    const unsigned at_up = e2e::completed_before(out, *up);
    // Two more rounds after the reconnection give newer values a chance to be sent, and any older
    // ones a chance to arrive after them.
    ASSERT_TRUE(out.wait_for(e2e::completed_at_least(at_up + 2), Clock::now() + 15s, *up));
    EXPECT_EQ(host->stop(), 0);

    const auto rows = test_support::history_rows(site.rig.database());
    ASSERT_FALSE(rows.empty());
    const auto kept = retained_now(site, std::string(kBase) + "/+/values", 1, "late");
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(parse_json(kept[0].text())["time"], rows.back().time) << "the last round's";
    EXPECT_EQ(parse_json(kept[0].text())["values"], completed_round_lines(site.rig).back()["values"]);

    std::string last;
    // The subscriber's messages from before and after the outage are checked as one sequence. The
    // times are compared as text, which follows time order as long as their format has a fixed
    // width. Equal times pass, so a round sent twice is accepted here.
    for (const e2e::Message& m : site.subscriber->on(topic)) {
        const std::string time = parse_json(m.text())["time"].asString();
        EXPECT_GE(time, last) << "an older round's values after a newer one's";
        last = time;
    }
}

// Discovery: one sensor per shown key and a problem sensor per device, the
// same ids on every start, and the configs of a device dropped from the
// configuration cleared.
TEST(DiscoveryE2e, ConfigsAreStableAcrossRestartsAndClearedForADroppedDevice) {
    Site site("steady.json");
    open_site(site, "homeassistant/#", [](Json::Value& m) { m["discovery"] = true; });
    // Five shown keys and the problem sensor: 6 configs.
    const std::size_t per_device = kShown.size() + 1;
    auto run = [&](const std::string& name) {
        auto host = launch_host(site.rig, site.config, {"--rounds", "2"}, name);
        EXPECT_EQ(host->wait(30s), 0) << test_support::slurp(site.rig.file(name + ".err"));
    };
    run("first");
    // The messages are read right after this wait, so the test relies on the comm_lost config
    // arriving after the device's other configs.
    ASSERT_TRUE(site.subscriber->wait_for(
        "homeassistant/binary_sensor/smd_site-a/4242_comm_lost/config", 1, Clock::now() + 10s));
    std::map<std::string, std::string> first;
    // Keyed by topic, so a config sent twice would be hidden here; the total counted after the
    // second run would show it.
    for (const e2e::Message& m : site.subscriber->messages()) first[m.topic] = m.text();
    ASSERT_EQ(first.size(), per_device);
    for (const auto& [topic, text] : first) {
        SCOPED_TRACE(topic);
        const Json::Value v = parse_json(text);
        EXPECT_EQ(v["availability_topic"], std::string(kBase) + "/status");
        EXPECT_EQ(v["device"]["identifiers"][0], "smd_site-a_4242");
        // The 11 characters cut off are "smd_site-a_": the id "smd_site-a_4242_rpm" leaves
        // "4242_rpm", which gives the topic "homeassistant/sensor/smd_site-a/4242_rpm/config".
        EXPECT_EQ(topic, "homeassistant/" +
                             std::string(v["device_class"] == "problem" ? "binary_sensor"
                                                                        : "sensor") +
                             "/smd_site-a/" + v["unique_id"].asString().substr(11) + "/config");
        // The problem sensor does not stand for a shown key, so the checks on the values topic and
        // template do not apply to it.
        if (v["device_class"] == "problem") continue;
        EXPECT_EQ(v["state_topic"], values_topic(4242));
        // The template needs the ['values'] form, as value_json.values would name the dictionary's
        // own method in Jinja. With get, a key absent from a message gives none instead of an
        // error.
        EXPECT_EQ(v["value_template"],
                  "{{ value_json['values'].get('" + v["name"].asString() + "') }}");
    }
    EXPECT_EQ(parse_json(first.at("homeassistant/sensor/smd_site-a/4242_genset_kwh/config"))
                  ["state_class"],
              "total_increasing");

    run("second");
    // The subscriber has stayed connected since the first run, so its messages add up: this waits
    // for the second one on the topic, and the total below is 2 * 6 = 12.
    ASSERT_TRUE(site.subscriber->wait_for(
        "homeassistant/binary_sensor/smd_site-a/4242_comm_lost/config", 2, Clock::now() + 10s));
    EXPECT_EQ(site.subscriber->messages().size(), 2 * per_device) << "each config once a run";
    std::map<std::string, std::string> second;
    // Later messages overwrite earlier ones under the same topic, so the map ends with the second
    // run's texts.
    for (const e2e::Message& m : site.subscriber->messages()) second[m.topic] = m.text();
    EXPECT_EQ(second, first) << "the same topics and configs on a restart";

    // The device is replaced by one with another data id.
    site.settings.data_id = 4343;
    site.config = site.rig.write_config(site.settings);
    auto host = launch_host(site.rig, site.config, {}, "third");
    const std::string dropped = "homeassistant/sensor/smd_site-a/4242_rpm/config";
    const auto deadline = Clock::now() + 15s;
    // This host has no round limit and runs until it is stopped, which leaves it time to clear the
    // old topics. The third message on the dropped topic is the one awaited.
    while (site.subscriber->on(dropped).size() < 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host->stop(), 0);
    ASSERT_EQ(site.subscriber->on(dropped).size(), 3U) << "two runs' configs, then the clearing";
    // In MQTT an empty retained payload makes the broker delete what it kept for the topic, so a
    // new subscriber gets nothing for it.
    EXPECT_TRUE(site.subscriber->on(dropped).back().payload.empty());

    const auto kept = retained_now(site, "homeassistant/#", per_device, "late");
    std::set<std::string> topics;
    for (const e2e::Message& m : kept) {
        EXPECT_NE(m.topic.find("/smd_site-a/4343_"), std::string::npos)
            << m.topic << " is retained after its device was dropped";
        topics.insert(m.topic);
    }
    // The loop above would also pass with no messages at all; this count requires the new device's
    // six topics to be there.
    EXPECT_EQ(topics.size(), per_device);
}

}  // namespace
