#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/broker.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/history_rows.h"
#include "tests/support/json_reading.h"
#include "tests/support/output_pipe.h"
#include "tests/support/ports.h"
#include "tests/support/pty_pair.h"
#include "tests/support/tcp_relay.h"

namespace test_support {
namespace {

using std::chrono::milliseconds;

struct ExitCase {
    std::vector<std::string> argv;
    bool stop_it;
    int status;
};

// A status mix-up (raw wait status, signal not mapped) changes every row.
TEST(ChildProcess, ReportsExitCodesAndSignals) {
    const ExitCase cases[] = {
        {{"sh", "-c", "exit 3"}, false, 3},
        {{"sh", "-c", "kill -KILL $$"}, false, 128 + SIGKILL},
        {{"sleep", "30"}, true, 128 + SIGTERM},
    };
    for (const ExitCase& c : cases) {
        ChildProcess child(c.argv);
        const int status =
            c.stop_it ? child.stop(milliseconds(300)) : child.wait(milliseconds(5000)).value_or(-1);
        EXPECT_EQ(status, c.status) << c.argv.back();
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child that ignores SIGTERM: wait() must give up in time, and stop() must
// fall back to SIGKILL. Its line on stdout says the trap is set.
TEST(ChildProcess, CapturesStdoutAndEscalatesToKill) {
    PtyPair pair;  // used here only for its temporary directory
    const std::string out = pair.dir() + "/out.txt";
    ChildProcess child({"sh", "-c", "trap '' TERM; echo ready; exec sleep 30"}, out);
    for (int tries = 0; tries < 500 && read_file(out).empty(); ++tries) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(read_file(out), "ready\n");
    EXPECT_FALSE(child.wait(milliseconds(100)).has_value());
    EXPECT_EQ(child.stop(milliseconds(200)), 128 + SIGKILL);
}

// Writes a frame into each end in turn and reads it at the other.
void expect_carries_both_ways(const PtyPair& pair) {
    const int a = open(pair.a().c_str(), O_RDWR | O_NOCTTY);
    const int b = open(pair.b().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const unsigned char frame[] = {0x01, 0x03, 0x00, 0x07, 0x00, 0x4A, 0x0D, 0xF4};
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        ASSERT_EQ(write(from, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
        unsigned char got[sizeof frame] = {};
        std::size_t have = 0;
        for (int tries = 0; tries < 20 && have < sizeof frame; ++tries) {
            pollfd ready{to, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1) continue;
            const ssize_t n = read(to, got + have, sizeof frame - have);
            if (n > 0) have += static_cast<std::size_t>(n);
        }
        ASSERT_EQ(have, sizeof frame);
        EXPECT_EQ(0, std::memcmp(got, frame, sizeof frame));
    }
    close(a);
    close(b);
}

TEST(PtyPair, CarriesBytesBothWays) {
    PtyPair pair;
    expect_carries_both_ways(pair);
}

// A pulled cable hangs up the end a program holds and takes the paths away;
// the new one works at the same paths.
TEST(PtyPair, StopHangsUpAndRestartServesTheSamePaths) {
    PtyPair pair;
    const int held = open(pair.a().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    pair.stop();
    EXPECT_FALSE(pair.running());
    EXPECT_NE(access(pair.a().c_str(), F_OK), 0) << "link a outlived socat";
    EXPECT_NE(access(pair.b().c_str(), F_OK), 0) << "link b outlived socat";
    unsigned char byte = 0;
    EXPECT_LE(read(held, &byte, 1), 0) << "the held end did not hang up";
    close(held);

    pair.restart();
    EXPECT_TRUE(pair.running());
    expect_carries_both_ways(pair);
}

TEST(ChildProcess, CapturesStdoutAndStderrApart) {
    PtyPair pair;  // used here only for its temporary directory
    const std::string out = pair.dir() + "/out.txt";
    const std::string err = pair.dir() + "/err.txt";
    ChildProcess child({"sh", "-c", "echo to-out; echo to-err >&2"}, out, err);
    ASSERT_EQ(child.wait(milliseconds(5000)), 0);
    EXPECT_EQ(read_file(out), "to-out\n");
    EXPECT_EQ(read_file(err), "to-err\n");
}

TEST(OutputPipe, CarriesAChildsLinesToTheTestAndHoldsThemWhileTheTestDoesNotRead) {
    OutputPipe pipe(4096);
    EXPECT_EQ(pipe.capacity(), 4096U);
    ChildProcess child({"sh", "-c", "echo one; echo two"}, pipe.child_end());
    pipe.close_child_end();
    ASSERT_EQ(child.wait(milliseconds(5000)), 0);
    EXPECT_EQ(pipe.waiting(), 8U);
    EXPECT_EQ(pipe.read_line(std::chrono::steady_clock::now() + milliseconds(100)), "one");
    EXPECT_EQ(pipe.read_to_end(std::chrono::steady_clock::now() + milliseconds(1000)), "two\n");
}

// The test's own disposition (ignored here) does not reach the child: a
// writer whose reader went away dies of SIGPIPE as from a shell.
TEST(OutputPipe, AClosedReaderGivesTheChildSigpipeAtItsDefault) {
    const auto saved = std::signal(SIGPIPE, SIG_IGN);
    OutputPipe pipe;
    pipe.close_reader();
    ChildProcess child({"sh", "-c", "while :; do echo x; done"}, pipe.child_end());
    pipe.close_child_end();
    EXPECT_EQ(child.wait(milliseconds(5000)), 128 + SIGPIPE);
    std::signal(SIGPIPE, saved);
}

// A fresh folder for one test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string name = (std::filesystem::temp_directory_path() / "support_XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
        path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

TEST(Files, SlurpGivesEveryByteAndNothingForAMissingFile) {
    TempDir dir;
    const std::string bytes("one\0two\n\xff", 9);
    std::ofstream(dir.file("f"), std::ios::binary) << bytes;
    EXPECT_EQ(slurp(dir.file("f")), bytes);
    EXPECT_EQ(slurp(dir.file("missing")), "");
}

// A child that writes the text and ends at once: what it wrote before it
// ended counts. One that ends without it, or a deadline, gives up.
TEST(Files, WaitForTextSeesWhatAChildWroteBeforeItEnded) {
    TempDir dir;
    const std::string out = dir.file("out.txt");
    ChildProcess writer({"sh", "-c", "echo serving"}, out);
    EXPECT_TRUE(wait_for_text(out, "serving", std::chrono::seconds(5), &writer));

    ChildProcess silent({"true"}, dir.file("silent.txt"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        wait_for_text(dir.file("silent.txt"), "serving", std::chrono::seconds(20), &silent));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "waited past the child's end";
    EXPECT_FALSE(wait_for_text(dir.file("none.txt"), "x", milliseconds(50)));
}

TEST(JsonReading, ReadsValuesLinesAndFilesAndNamesWhatIsNotJson) {
    TempDir dir;
    EXPECT_EQ(json_value(R"({"a": [1, 2]})")["a"][1].asInt(), 2);
    const std::vector<Json::Value> lines = json_lines("{\"n\": 1}\n{\"n\": 2}\n");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1]["n"].asInt(), 2);
    std::ofstream(dir.file("c.json")) << R"({"lines": []})";
    EXPECT_TRUE(json_file(dir.file("c.json"))["lines"].isArray());

    try {
        json_lines("{\"n\": 1}\nnot json\n");
        ADD_FAILURE() << "a line that is not JSON was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not json"), std::string::npos) << e.what();
    }
    EXPECT_THROW(json_file(dir.file("missing")), std::runtime_error);

    // A key given twice is jsoncpp's leniency, refused in strict mode.
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(parse_json(R"({"a": 1, "a": 2})", v, &errors));
    EXPECT_FALSE(parse_json(R"({"a": 1, "a": 2})", v, &errors, JsonMode::Strict));
    EXPECT_FALSE(errors.empty());
}

TEST(Ports, AFreePortCanBeListenedOn) {
    const unsigned short port = free_tcp_port();
    ASSERT_NE(port, 0);
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    const sockaddr_in address = loopback_address(port);
    EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    close(s);
}

// A loopback socket: a listener on a free port (port 0), or a client
// connected to `port`; -1 where that fails.
int loopback_socket(unsigned short port, bool listen_on_it, unsigned short* bound = nullptr) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(port);
    socklen_t length = sizeof address;
    const bool ok = listen_on_it
                        ? bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                              listen(s, 4) == 0 &&
                              getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0
                        : connect(s, reinterpret_cast<sockaddr*>(&address), length) == 0;
    if (!ok) {
        close(s);
        return -1;
    }
    if (bound != nullptr) *bound = ntohs(address.sin_port);
    return s;
}

// What arrives on `fd` within `wait`: the bytes, "EOF", or "error: …".
std::string receive(int fd, std::chrono::milliseconds wait) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return "";
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return "EOF";
    if (n < 0) return std::string("error: ") + std::strerror(errno);
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Both ways until frozen; then nothing either way, and a reset reaches the
// client while the target hears nothing.
TEST(TcpRelay, CopiesBothWaysUntilFrozenThenResetsTheClientEndOnly) {
    unsigned short target_port = 0;
    const int listener = loopback_socket(0, true, &target_port);
    ASSERT_GE(listener, 0);
    TcpRelay relay(target_port);
    const int client = loopback_socket(relay.port(), false);
    ASSERT_GE(client, 0);
    const int target = accept(listener, nullptr, nullptr);
    ASSERT_GE(target, 0);

    ASSERT_EQ(write(client, "ping", 4), 4);
    EXPECT_EQ(receive(target, std::chrono::seconds(5)), "ping");
    ASSERT_EQ(write(target, "pong", 4), 4);
    EXPECT_EQ(receive(client, std::chrono::seconds(5)), "pong");

    relay.freeze();
    ASSERT_EQ(write(client, "held", 4), 4);
    ASSERT_EQ(write(target, "held", 4), 4);
    EXPECT_EQ(receive(target, std::chrono::milliseconds(300)), "");
    EXPECT_EQ(receive(client, std::chrono::milliseconds(300)), "");

    relay.reset_frozen_clients();
    EXPECT_EQ(receive(client, std::chrono::seconds(5)), "error: Connection reset by peer");
    EXPECT_EQ(receive(target, std::chrono::milliseconds(300)), "") << "the target end stays open";
    for (const int fd : {client, target, listener}) close(fd);
}

// Written as the host writes them (awkward times and empty data ids
// included), read back in order.
TEST(HistoryRows, WrittenRowsReadBackInOrder) {
    TempDir dir;
    const std::vector<HistoryRow> rows{
        {101, "2024-05-01 10:00:00", {1, 2, 3}},
        {102, "odd\x02time \"quoted\"", std::vector<unsigned char>(915, 0xA5)},
        {101, "2024-05-01 10:00:02", {0}},
    };
    write_history(dir.file("h.db"), rows);
    EXPECT_EQ(history_rows(dir.file("h.db")), rows);
    EXPECT_THROW(history_rows(dir.file("missing.db")), std::runtime_error);
}

// A message published on the broker reaches a subscriber; stopped and
// started again, the broker is back on the same port.
TEST(Broker, PicksAPortDeliversAndComesBackOnTheSamePort) {
    TempDir dir;
    Broker broker(dir.file(""), 0, BrokerSettings{BrokerLogin{"tester", "pw-test"}, false, {}});
    broker.start();
    const unsigned short port = broker.port();
    ASSERT_NE(port, 0);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string out = dir.file("sub-" + std::to_string(run) + ".out");
        ChildProcess sub(
            {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-C", "1",
             "-i", "support-sub", "-u", "tester", "-P", "pw-test", "-t", "t/#"},
            out, out + ".err");
        ASSERT_TRUE(broker.wait_for_log(
            "as support-sub", std::chrono::steady_clock::now() + std::chrono::seconds(10)))
            << slurp(broker.log_path());
        broker.publish("t/x", "hello");
        ASSERT_EQ(sub.wait(std::chrono::seconds(10)), 0) << slurp(out + ".err");
        EXPECT_EQ(slurp(out), "hello\n");
        broker.restart();
        EXPECT_EQ(broker.port(), port);
    }
}

}  // namespace
}  // namespace test_support
