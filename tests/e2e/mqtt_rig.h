#pragma once

// Parts for the upstream-link tests: a real mosquitto broker on a free
// loopback port, with the configuration the test writes (a password file,
// persistence), and a subscriber (mosquitto_sub) whose messages the test reads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace e2e {

struct BrokerSettings {
    std::string user;  // with a password: anonymous clients are refused
    std::string password;
    // The subscriber's persistent session and the queued messages survive a
    // restart of the broker.
    bool persistence = true;
};

class Broker {
public:
    // Writes its files to `dir`; listens on 127.0.0.1:port once start() returns.
    Broker(std::string dir, unsigned short port, BrokerSettings settings = {});
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    void start();
    // SIGTERM: the broker saves its persistent state and goes.
    void stop();
    unsigned short port() const { return port_; }
    // The log of the broker's current run.
    std::string log_path() const;
    // Waits until the current run's log holds `text`; false at the deadline.
    bool wait_for_log(const std::string& text,
                      std::chrono::steady_clock::time_point deadline) const;

private:
    void write_config() const;

    std::string dir_;
    unsigned short port_;
    BrokerSettings settings_;
    unsigned runs_ = 0;
    std::unique_ptr<test_support::ChildProcess> process_;
};

// One message as the subscriber printed it.
struct Message {
    std::string topic;
    bool retained;
    std::vector<unsigned char> payload;

    std::string text() const { return {payload.begin(), payload.end()}; }
};

// A record message's header and body.
struct RecordMessage {
    std::uint32_t seq;
    unsigned type;
    bool replayed;
    std::vector<unsigned char> record;
};
RecordMessage parse_record(const Message& message);

// mosquitto_sub with a persistent session (QoS 1) on a topic filter.
class Subscriber {
public:
    Subscriber(const Broker& broker, const std::string& filter, const std::string& out);

    std::vector<Message> messages() const;
    std::vector<Message> on(const std::string& topic) const;
    // Waits until `count` messages on the topic have arrived; false at the deadline.
    bool wait_for(const std::string& topic, std::size_t count,
                  std::chrono::steady_clock::time_point deadline) const;

private:
    std::string out_;
    std::unique_ptr<test_support::ChildProcess> process_;
};

}  // namespace e2e
