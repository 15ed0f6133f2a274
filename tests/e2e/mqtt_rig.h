#pragma once

// Parts for the upstream-link tests: a real mosquitto broker on a free
// loopback port, with the configuration the test writes (a password file,
// persistence), and a subscriber (mosquitto_sub) whose messages the test reads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace e2e {

// A TLS listener: the broker's certificate and key, and the CA it chains to.
struct TlsListener {
    unsigned short port;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};

struct BrokerSettings {
    std::string user;  // with a password: anonymous clients are refused
    std::string password;
    // The subscriber's persistent session and the queued messages survive a
    // restart of the broker.
    bool persistence = true;
    // A TLS listener besides the plain one (which the subscriber uses).
    std::optional<TlsListener> tls;
};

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
