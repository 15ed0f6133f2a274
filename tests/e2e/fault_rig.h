#pragma once

// Parts for the fault tests: a controller whose cable can be pulled, a TCP
// gateway in front of a cable, a gateway that never reads, a memory file
// system that can run full, and the host's output read while it grows.

#include <json/value.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/pty_pair.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// How the host reaches a simulated controller: a virtual serial cable, or a
// Modbus TCP gateway (the simulator's own server on a loopback port).
enum class Wire { Serial, ModbusTcp };

// A simulated controller on its own virtual cable: varnok-sim on end b, end a
// free for the host or a gateway; or varnok-sim serving Modbus TCP, the
// cable's folder holding its files. Each simulator run logs to its own file.
class Controller {
public:
    // The simulator's arguments after --port (scenario and options).
    explicit Controller(std::vector<std::string> args, Wire wire = Wire::Serial);

    // What the host's line names.
    const std::string& port() const { return modbus_tcp_.empty() ? cable_.a() : modbus_tcp_; }
    std::string file(const std::string& name) const { return cable_.dir() + "/" + name; }
    // The simulator again, with its arguments and `extra`.
    void restart_simulator(const std::vector<std::string>& extra = {});
    std::string simulator_log() const;
    // The cable is pulled: socat ends, and the simulator with it. On Modbus
    // TCP the gateway closes: its listener and connection go.
    void unplug();
    // A new cable at the same paths, and the simulator on it; on Modbus TCP
    // the gateway listens again at the same port.
    void plug_in();

private:
    void start_simulator(const std::vector<std::string>& extra);
    std::string log_path() const { return file("simulator-" + std::to_string(runs_) + ".log"); }

    test_support::PtyPair cable_;
    std::string modbus_tcp_;  // modbus-tcp://127.0.0.1:PORT, or empty on the cable
    std::vector<std::string> args_;
    std::unique_ptr<test_support::ChildProcess> simulator_;
    unsigned runs_ = 0;
};

// A transparent serial gateway: socat listening on 127.0.0.1:port joins each
// connection to the serial port.
class Gateway {
public:
    Gateway(unsigned short port, const std::string& serial, const std::string& log);

private:
    std::unique_ptr<test_support::ChildProcess> socat_;
};

// A gateway that accepts connections on 127.0.0.1:port and never reads from
// them. Going away, it closes the listener and every connection it took.
class SilentListener {
public:
    explicit SilentListener(unsigned short port);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    unsigned accepted() const { return accepted_; }

private:
    void serve();

    int listener_ = -1;
    std::vector<int> connections_;  // the thread's until it is joined
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> accepted_{0};
    std::thread thread_;
};

// The system refused what a test needs (e.g. a mount without the privilege).
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A tmpfs of a given size on a folder, for as long as the object lives.
class MemoryMount {
public:
    // Throws Refused when the system does not allow the mount.
    MemoryMount(std::string dir, std::size_t bytes);
    ~MemoryMount();
    MemoryMount(const MemoryMount&) = delete;
    MemoryMount& operator=(const MemoryMount&) = delete;

    // Writes a file of zeros until no byte more fits.
    void fill() const;
    void resize(std::size_t bytes) const;

private:
    std::string dir_;
};

// A file or folder made unwritable for as long as the object lives: its
// immutable attribute (chattr +i) refuses every write, root's too and
// through a descriptor opened before on file systems that check it there
// (ext4 does); a folder takes no new name and loses none.
class Unwritable {
public:
    // Throws Refused where the file system or the privilege does not allow it.
    explicit Unwritable(std::string path);
    ~Unwritable();
    Unwritable(const Unwritable&) = delete;
    Unwritable& operator=(const Unwritable&) = delete;

private:
    std::string path_;
};

// Throws Refused unless an immutable file in `dir` refuses a write through a
// descriptor opened before it was made so (tmpfs, for one, takes it).
void require_unwritable_refuses_open_files(const std::string& dir);

// A program's output file read while it grows: each whole line with the time
// the test first saw it (within a poll of the file). JSON lines are parsed.
class OutputTail {
public:
    struct Line {
        std::string text;
        Json::Value json;  // null unless the tail parses JSON
        Clock::time_point seen;
    };
    using Match = std::function<bool(const Line&)>;

    OutputTail(std::string path, bool json);

    void refresh();
    const std::vector<Line>& lines() const { return lines_; }
    // Refreshes until a line from `from` on matches; its index, or nothing
    // at the deadline. Each line is offered to `match` once.
    std::optional<std::size_t> wait_for(const Match& match, Clock::time_point deadline,
                                        std::size_t from = 0);
    // Refreshes until the time comes, so that lines keep their times.
    void wait_until(Clock::time_point when);

private:
    std::string path_;
    bool json_;
    std::size_t read_ = 0;
    std::string partial_;
    std::vector<Line> lines_;
};

// The process's resident set, in KiB, from /proc.
long resident_kib(pid_t pid);

}  // namespace e2e
