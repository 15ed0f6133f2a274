#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/pty_pair.h"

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

}  // namespace
}  // namespace test_support
