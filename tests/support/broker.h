#pragma once

// A real mosquitto broker on a loopback port, with the configuration the test
// asks for, and mosquitto_pub to put messages on it. Needs the mosquitto,
// mosquitto_passwd and mosquitto_pub programs (Debian's mosquitto and
// mosquitto-clients).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/child_process.h"

namespace test_support {

// Only this user gets in; anonymous clients are refused.
struct BrokerLogin {
    std::string user;
    std::string password;
};

// A TLS listener: the broker's certificate and key, and the CA it chains to.
struct TlsListener {
    unsigned short port;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};

struct BrokerSettings {
    std::optional<BrokerLogin> login;  // none: anonymous clients
    // Persistent sessions and their queued messages survive a restart of the
    // broker; without, sessions live as long as one run.
    bool persistence = true;
    // A TLS listener besides the plain one.
    std::optional<TlsListener> tls;
};

class Broker {
public:
    // Writes its files (configuration, password file, logs, persistence) to
    // `dir`. Port 0: a free one, picked at the first start.
    explicit Broker(std::string dir, unsigned short port = 0, BrokerSettings settings = {});
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Returns once the broker listens on 127.0.0.1:port(); throws when it
    // cannot. A port it picked and found taken meanwhile is replaced by
    // another; after that, every start is on the same port.
    void start();
    // SIGTERM: the broker saves its persistent state and goes.
    void stop();
    void restart() {
        stop();
        start();
    }
    bool running() const { return process_ != nullptr; }

    unsigned short port() const { return port_; }
    // The log of the current run (each run logs to a file of its own).
    std::string log_path() const;
    // Waits until the current run's log holds `text`; false at the deadline.
    bool wait_for_log(const std::string& text,
                      std::chrono::steady_clock::time_point deadline) const;

    // mosquitto_pub -q 1 on the plain listener, with the broker's login:
    // returns once the broker has the message; throws when it does not take it.
    void publish(const std::string& topic, const std::string& payload);

private:
    void write_config() const;
    bool start_once();

    std::string dir_;
    unsigned short port_;
    bool pick_port_;  // the port is the broker's to pick until a start succeeds
    BrokerSettings settings_;
    unsigned runs_ = 0;
    unsigned published_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace test_support
