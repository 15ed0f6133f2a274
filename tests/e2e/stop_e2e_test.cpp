// SIGTERM ends the host at once with status 0, whatever it is waiting for;
// SIGHUP and SIGINT end it just as SIGTERM does, with the last commit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_rig.h"

namespace {

using namespace std::chrono_literals;

// A listener on the loopback address that never accepts, with its backlog
// full, so that a new connection hangs as it does towards a gateway that
// has stopped answering.
class StuckListener {
public:
    StuckListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 0) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no listener");
        }
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 8; ++i) {
            const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
            clients_.push_back(client);
        }
    }
    ~StuckListener() {
        for (int c : clients_) close(c);
        close(fd_);
    }
    StuckListener(const StuckListener&) = delete;
    StuckListener& operator=(const StuckListener&) = delete;

    unsigned port() const { return port_; }

private:
    int fd_ = -1;
    unsigned port_ = 0;
    std::vector<int> clients_;
};

TEST(StopE2e, SigtermEndsTheHostPromptlyWhileAGatewayConnects) {
    e2e::Rig rig;
    StuckListener gateway;
    Json::Value config;
    config["database"] = rig.database();
    config["lines"][0]["name"] = "gateway";
    config["lines"][0]["port"] = "tcp://127.0.0.1:" + std::to_string(gateway.port());
    config["lines"][0]["connect_timeout_ms"] = 60000;
    config["devices"][0]["name"] = "genset";
    config["devices"][0]["line"] = "gateway";
    config["devices"][0]["plugin"] = VARNOK_SO;
    config["devices"][0]["data_id"] = 7;
    const std::string path =
        rig.write_file("host.json", Json::writeString(Json::StreamWriterBuilder(), config));

    auto host = rig.start_host({"--config", path});
    EXPECT_FALSE(host->wait(1500ms).has_value()) << "the host ended by itself";
    // Still connecting: a refused or failed connection would have printed a line state.
    for (const Json::Value& line : rig.host_lines()) EXPECT_NE(line["type"].asString(), "line");

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(host->stop(2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

// Rounds wait in memory for a commit a minute away (only the first, which
// raises the scenario's alarms, is committed at once): only the clean stop's
// commit can store the others. Every round the host printed, and no other,
// is in the history when the signal has ended it with status 0.
class SignalStopE2e : public ::testing::TestWithParam<int> {};

TEST_P(SignalStopE2e, EndsTheHostWithStatusZeroAndEveryPrintedRoundStored) {
    e2e::Rig rig;
    rig.start_simulator(e2e::scenario_path("steady.json"));
    e2e::HostSettings settings;
    settings.poll_ms = 100;
    settings.extra["storage"]["commit_interval_ms"] = 60000;
    auto host = rig.start_host({"--config", rig.write_config(settings)});

    const auto completed = [&rig] {
        unsigned n = 0;
        for (const Json::Value& line : rig.host_lines())
            n += line["type"] == "round" && line["outcome"] == "completed" ? 1U : 0U;
        return n;
    };
    for (const auto deadline = std::chrono::steady_clock::now() + 15s;
         completed() < 3 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    // The host holds its database for its life: the rows are read once it
    // has ended, and only the stop's commit can have stored all but the first.
    ASSERT_GE(completed(), 3U) << test_support::slurp(rig.file("host.out"));

    host->signal(GetParam());
    EXPECT_EQ(host->wait(5s), 0) << strsignal(GetParam()) << " did not end the host cleanly";

    std::vector<std::vector<unsigned char>> printed;
    for (const Json::Value& line : rig.host_lines()) {
        if (line["type"] == "round" && line.isMember("record"))
            printed.push_back(e2e::from_hex(line["record"].asString()));
    }
    const std::vector<test_support::HistoryRow> rows = test_support::history_rows(rig.database());
    ASSERT_EQ(rows.size(), printed.size()) << "history rows against printed rounds";
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].record, printed[i]) << "history row " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalStopE2e, ::testing::Values(SIGHUP, SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& sig) {
                             return std::string(sigabbrev_np(sig.param));
                         });

}  // namespace
