/*
 * Prepares a test site and reads the host's JSON output. Opening a site starts the broker,
 * connects a subscriber and writes a host configuration pointing at that broker; launching the
 * host is a separate step. The matchers and the counter then pick link and round lines out of its
 * output.
 */
#include "tests/e2e/mqtt_site.h"

#include <gtest/gtest.h>

#include "tests/support/json_reading.h"
#include "tests/support/ports.h"

namespace e2e {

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

HostSettings host_settings(const Json::Value& mqtt) {
    HostSettings settings;
    settings.extra["mqtt"] = mqtt;
    settings.extra["storage"]["commit_interval_ms"] = 500;
    return settings;
}

// The name selects the output files, so hosts whose output must stay apart need different names.
std::unique_ptr<test_support::ChildProcess> launch_host(const Rig& rig, const std::string& config,
                                                        const std::vector<std::string>& extra,
                                                        const std::string& name) {
    std::vector<std::string> argv{SMD_HOST, "--json", "--config", config};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<test_support::ChildProcess>(argv, rig.file(name + ".out"),
                                                        rig.file(name + ".err"));
}

// Bad JSON marks the test as failed but does not stop it; the caller still gets a value back.
Json::Value parse_json(const std::string& text) {
    Json::Value v;
    if (!test_support::parse_json(text, v)) ADD_FAILURE() << "not JSON: " << text;
    return v;
}

// Only the pointer is captured, so the text must outlive the matcher, as a string literal does.
OutputTail::Match link_is(const char* state) {
    return [state](const OutputTail::Line& l) {
        return l.json["type"] == "link" && l.json["state"] == state;
    };
}

OutputTail::Match completed_at_least(unsigned n) {
    return [n](const OutputTail::Line& l) {
        return l.json["type"] == "round" && l.json["stats"]["completed"].asUInt() >= n;
    };
}

// The line itself is excluded: with completed rounds at 0 and 2, passing 2 gives 1 and passing 3
// gives 2.
unsigned completed_before(const OutputTail& out, std::size_t line) {
    unsigned n = 0;
    for (std::size_t i = 0; i < line; ++i) {
        const Json::Value& j = out.lines()[i].json;
        n += j["type"] == "round" && j["outcome"] == "completed";
    }
    return n;
}

void Site::open(const std::string& filter, test_support::BrokerSettings broker_settings,
                const std::function<void(Json::Value&)>& adjust) {
    unsigned short port = test_support::free_tcp_port();
    // The plain listener must not take the port already chosen for TLS.
    while (broker_settings.tls && port == broker_settings.tls->port)
        port = test_support::free_tcp_port();
    broker = std::make_unique<test_support::Broker>(rig.file(""), port, broker_settings);
    broker->start();
    subscriber = std::make_unique<Subscriber>(*broker, filter, rig.file("sub.out"));
    Json::Value mqtt = mqtt_config(broker->port());
    // Runs after the defaults are set and before the file is written, so a test can override any
    // of them, even the port.
    if (adjust) adjust(mqtt);
    settings = host_settings(mqtt);
    config = rig.write_config(settings);
}

}  // namespace e2e
