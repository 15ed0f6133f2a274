#include "tests/support/broker.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/ports.h"

namespace test_support {

using Clock = std::chrono::steady_clock;

namespace {
constexpr unsigned kStartAttempts = 3;
}  // namespace

Broker::Broker(std::string dir, unsigned short port, BrokerSettings settings)
    : dir_(std::move(dir)), port_(port), pick_port_(port == 0), settings_(std::move(settings)) {
    if (!settings_.login) return;
    const std::string passwords = dir_ + "/broker.passwd";
    std::ofstream(passwords).flush();
    ChildProcess hash(
        {"mosquitto_passwd", "-b", passwords, settings_.login->user, settings_.login->password},
        dir_ + "/passwd.log", dir_ + "/passwd.log");
    const std::optional<int> status = hash.wait(std::chrono::seconds(10));
    if (!status || *status != 0) throw std::runtime_error("mosquitto_passwd failed");
}

Broker::~Broker() = default;

// Each run logs to its own file, flushed line by line (its standard output
// would be buffered). The broker keeps the test's user: started as root it
// would otherwise switch to one that cannot enter the test's folder.
void Broker::write_config() const {
    const passwd* me = getpwuid(geteuid());
    std::ofstream conf(dir_ + "/broker.conf");
    conf << "user " << (me != nullptr ? me->pw_name : "root") << "\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "log_dest file " << log_path() << "\n"
         << "log_type all\n";
    if (settings_.persistence) {
        conf << "persistence true\n"
             << "persistence_location " << dir_ << "/\n";
    }
    if (settings_.login) {
        conf << "allow_anonymous false\n"
             << "password_file " << dir_ << "/broker.passwd\n";
    } else {
        conf << "allow_anonymous true\n";
    }
    // Last: a listener's own options follow its line.
    if (settings_.tls) {
        conf << "listener " << settings_.tls->port << " 127.0.0.1\n"
             << "cafile " << settings_.tls->ca_file << "\n"
             << "certfile " << settings_.tls->cert_file << "\n"
             << "keyfile " << settings_.tls->key_file << "\n";
    }
}

std::string Broker::log_path() const {
    return dir_ + "/broker-" + std::to_string(runs_) + ".log";
}

// mosquitto says it runs once its listeners are open; it ends at once when
// a port is taken.
bool Broker::start_once() {
    if (pick_port_) port_ = free_tcp_port();
    ++runs_;
    write_config();
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"mosquitto", "-c", dir_ + "/broker.conf"}, dir_ + "/broker.out",
        dir_ + "/broker.out");
    if (!wait_for_text(log_path(), "running", Clock::now() + std::chrono::seconds(10),
                       process.get()))
        return false;
    process_ = std::move(process);
    pick_port_ = false;
    return true;
}

void Broker::start() {
    stop();
    for (unsigned attempt = 0; attempt < kStartAttempts; ++attempt) {
        // A port just given up may need a moment before it can be bound again.
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (start_once()) return;
    }
    throw std::runtime_error("the broker did not start; see " + log_path());
}

void Broker::stop() {
    if (process_) process_->stop();
    process_.reset();
}

bool Broker::wait_for_log(const std::string& text, Clock::time_point deadline) const {
    return wait_for_text(log_path(), text, deadline);
}

void Broker::publish(const std::string& topic, const std::string& payload) {
    const std::string file = dir_ + "/publish-" + std::to_string(++published_) + ".bin";
    std::ofstream(file, std::ios::binary) << payload;
    std::vector<std::string> argv{
        "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1", "-t", topic};
    if (payload.empty()) {
        argv.push_back("-n");
    } else {
        argv.insert(argv.end(), {"-f", file});
    }
    if (settings_.login)
        argv.insert(argv.end(), {"-u", settings_.login->user, "-P", settings_.login->password});
    const std::string log = dir_ + "/publish.log";
    ChildProcess pub(argv, log, log);
    const std::optional<int> status = pub.wait(std::chrono::seconds(10));
    if (!status || *status != 0) throw std::runtime_error("mosquitto_pub failed: " + slurp(log));
}

}  // namespace test_support
