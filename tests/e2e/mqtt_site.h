#pragma once

// A site for the upstream-link tests: the simulated controller on its cable,
// a real broker, a subscriber, and the host's configuration pointing at the
// broker; with the host's launch and the matches its output is waited on.

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/fault_rig.h"
#include "tests/e2e/mqtt_rig.h"
#include "tests/support/broker.h"

namespace e2e {

inline constexpr const char* kSite = "site-a";
inline constexpr const char* kBase = "smd/site-a";

// The "mqtt" object for a broker on 127.0.0.1:port, reconnecting quickly.
Json::Value mqtt_config(unsigned short port);
// Settings with the "mqtt" object and a short commit interval.
HostSettings host_settings(const Json::Value& mqtt);

// smd-host --json with its output in NAME.out and NAME.err of the rig's folder.
std::unique_ptr<test_support::ChildProcess> launch_host(const Rig& rig, const std::string& config,
                                                        const std::vector<std::string>& extra,
                                                        const std::string& name = "host");

// The text as JSON; a test failure where it is not.
Json::Value parse_json(const std::string& text);

OutputTail::Match link_is(const char* state);
// A round line of a run that has completed `n` rounds or more.
OutputTail::Match completed_at_least(unsigned n);
// Rounds the run had completed before its output's line `line`.
unsigned completed_before(const OutputTail& out, std::size_t line);

// A controller on its cable, a broker and a subscriber on `filter`, and the
// host's configuration pointing at the broker. open() starts the broker and
// the subscriber: a test that needs files for the broker first (certificates)
// makes them between.
struct Site {
    explicit Site(const char* scenario) { rig.start_simulator(scenario_path(scenario)); }
    Site(const char* scenario, const std::string& filter) : Site(scenario) { open(filter); }

    // `adjust` changes the host's "mqtt" object before the configuration is written.
    void open(const std::string& filter, test_support::BrokerSettings broker_settings = {},
              const std::function<void(Json::Value&)>& adjust = nullptr);

    Rig rig;
    std::unique_ptr<test_support::Broker> broker;
    std::unique_ptr<Subscriber> subscriber;
    HostSettings settings;
    std::string config;
};

}  // namespace e2e
