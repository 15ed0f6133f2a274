// SIGTERM ends the host at once with status 0, whatever it is waiting for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
