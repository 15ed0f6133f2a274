#pragma once

// Parts for the upstream-link tests, beside the broker of tests/support/
// (broker.h): a throwaway CA for its TLS listener, a subscriber
// (mosquitto_sub) whose messages the test reads, and the database's upstream
// tables.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/broker.h"
#include "tests/support/child_process.h"

namespace e2e {

// A throwaway certificate authority, made with the openssl program in `dir`,
// and the server certificates it signs. Elliptic-curve keys: quick to make.
class TestCa {
public:
    explicit TestCa(std::string dir);

    const std::string& ca_file() const { return ca_file_; }

    struct Issued {
        std::string cert_file;
        std::string key_file;
    };
    // A certificate with the common name `name` and the subjectAltName entries
    // `alt_names` (e.g. "DNS:localhost,IP:127.0.0.1"); files named after `name`.
    Issued issue(const std::string& name, const std::string& alt_names) const;

private:
    void openssl(const std::vector<std::string>& args) const;

    std::string dir_;
    std::string ca_file_;
    std::string ca_key_;
};

// The upstream tables of the host's database for one data id: what waits in
// the outbox, what was ever put in it and what the bound dropped.
struct UpstreamTables {
    std::size_t outbox_records = 0;  // rows of kind 0 still waiting
    std::size_t outbox_signals = 0;  // rows of kind 1
    std::uint64_t ever_queued = 0;   // the outbox's AUTOINCREMENT mark: every message put in
    std::uint32_t last_record_seq = 0;
    std::uint64_t dropped = 0;
};
UpstreamTables upstream_tables(const std::string& database, unsigned data_id);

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

// mosquitto_sub with a persistent session (QoS 1) on a topic filter; a
// second one, connected later, needs an id of its own.
class Subscriber {
public:
    Subscriber(const test_support::Broker& broker, const std::string& filter,
               const std::string& out, const std::string& id = "test-subscriber");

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
