/*
 * Breaks things on purpose for tests, with the fault tied to the lifetime of an object where it
 * can be: constructors start a process, a thread, a mount or a file attribute, and destructors
 * take it back. A refusal by the system to mount or to set the attribute is thrown as Refused,
 * apart from other failures, which go through fail() or a plain runtime_error. OutputTail is the
 * observing side: refresh() turns new bytes of a growing file into timed lines, and both waits are
 * loops around it.
 */
#include "tests/e2e/fault_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/e2e/e2e_rig.h"
#include "tests/support/files.h"
#include "tests/support/json_reading.h"
#include "tests/support/ports.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;

// The pause between two looks at the file, and so roughly how late a line's time can be while a
// wait is running.
constexpr milliseconds kTailPoll{20};

// Reads errno only here, so a caller must bring it unchanged from the call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

Controller::Controller(std::vector<std::string> args, Wire wire) : args_(std::move(args)) {
    if (wire == Wire::ModbusTcp)
        modbus_tcp_ = "modbus-tcp://127.0.0.1:" + std::to_string(test_support::free_tcp_port());
    start_simulator({});
}

void Controller::start_simulator(const std::vector<std::string>& extra) {
    std::vector<std::string> args = args_;
    args.insert(args.end(), extra.begin(), extra.end());
    // Counted before log_path() is used: the first run writes simulator-1.log, and simulator_log()
    // then reads the log of the latest run only.
    ++runs_;
    simulator_ = launch_simulator(modbus_tcp_.empty() ? cable_.b() : modbus_tcp_, args, log_path());
}

void Controller::restart_simulator(const std::vector<std::string>& extra) {
    // The old simulator goes first. The assignment in start_simulator() alone would launch the new
    // one while the old still held the cable end or the port.
    simulator_.reset();
    start_simulator(extra);
}

std::string Controller::simulator_log() const {
    return test_support::slurp(log_path());
}

void Controller::unplug() {
    if (modbus_tcp_.empty()) cable_.stop();
    simulator_.reset();
}

void Controller::plug_in() {
    // The cable must be back before the simulator starts, because the simulator is given its end
    // b.
    if (modbus_tcp_.empty()) cable_.restart();
    start_simulator({});
}

Gateway::Gateway(unsigned short port, const std::string& serial, const std::string& log) {
    // A log left by an earlier gateway could already hold "listening on" and end the wait below
    // before this socat listens.
    std::filesystem::remove(log);
    socat_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
        "socat", "-d", "-d", "-lf", log,
        "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
        "FILE:" + serial + ",raw,echo=0"});
    if (!test_support::wait_for_text(log, "listening on", std::chrono::seconds(5), socat_.get())) {
        throw std::runtime_error("the gateway did not listen on port " + std::to_string(port) +
                                 "; see " + log);
    }
}

SilentListener::SilentListener(unsigned short port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail("socket");
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = test_support::loopback_address(port);
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
        // close() may overwrite errno, which fail() is about to report.
        const int error = errno;
        close(listener_);
        errno = error;
        fail("cannot listen on port " + std::to_string(port));
    }
    // Started last, when the listener is ready: a throw further up then leaves no running thread
    // behind.
    thread_ = std::thread([this] { serve(); });
}

SilentListener::~SilentListener() {
    // serve() sees the flag after at most one 50 ms poll. Only after the join may connections_ be
    // read here, as it has no lock.
    stop_ = true;
    thread_.join();
    // Unread bytes make close() reset the connection, as a gateway that is
    // switched off would.
    for (const int connection : connections_) close(connection);
    close(listener_);
}

void SilentListener::serve() {
    while (!stop_) {
        pollfd ready{listener_, POLLIN, 0};
        // The timeout brings the loop back to stop_ even when nobody connects; a blocking accept
        // would hang the destructor's join.
        if (poll(&ready, 1, 50) != 1) continue;
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        connections_.push_back(connection);
        ++accepted_;
    }
}

MemoryMount::MemoryMount(std::string dir, std::size_t bytes) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        throw Refused("mounting a tmpfs on " + dir_ + " was refused: " + std::strerror(errno));
    }
}

MemoryMount::~MemoryMount() {
    // Lazy: a host still holding its database open cannot keep the folder.
    umount2(dir_.c_str(), MNT_DETACH);
}

void MemoryMount::fill() const {
    const std::string path = dir_ + "/filler";
    // Appending lets a second fill(), say after resize() made room, go on at the end of the same
    // file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create " + path);
    const std::vector<char> zeros(64 * 1024, 0);
    // The size is halved only when a write finds no space, and a short write simply leads to
    // another try. From 65536 it takes 16 halvings to reach 1, and the 17th gives 0 and ends the
    // loop.
    std::size_t size = zeros.size();
    // Down to single bytes, so that not even a small write fits afterwards.
    while (size > 0) {
        if (write(fd, zeros.data(), size) < 0) {
            if (errno != ENOSPC) {
                close(fd);
                fail("cannot fill " + dir_);
            }
            size /= 2;
        }
    }
    close(fd);
}

void MemoryMount::resize(std::size_t bytes) const {
    const std::string options = "size=" + std::to_string(bytes);
    // A remount changes the limit and keeps the files, so a filler written before still takes its
    // space.
    if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) != 0) {
        fail("cannot resize the tmpfs on " + dir_);
    }
}

namespace {

// Sets or clears the immutable attribute; false, errno set, where refused.
bool set_immutable(const std::string& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // The flags were read first so that only the immutable bit changes and the file's other
        // attributes stay as they are.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int error = errno;
    close(fd);
    errno = error;
    return done;
}

}  // namespace

Unwritable::Unwritable(std::string path) : path_(std::move(path)) {
    // When this throws, the destructor does not run, so the attribute is cleared only by an object
    // that did set it.
    if (!set_immutable(path_, true))
        throw Refused("making " + path_ + " immutable was refused: " + std::strerror(errno));
}

Unwritable::~Unwritable() {
    set_immutable(path_, false);
}

void require_unwritable_refuses_open_files(const std::string& dir) {
    const std::string probe = dir + "/immutable-probe";
    // Opened before the attribute is set, since the question is whether a descriptor from before
    // still writes.
    const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create " + probe);
    bool refused = false;
    try {
        // The inner scope clears the attribute before the unlink() below, which an immutable file
        // would refuse. In the Refused case it was never set, so the probe can be removed there
        // too.
        const Unwritable frozen(probe);
        refused = pwrite(fd, "x", 1, 0) < 0;
    } catch (const Refused&) {
        close(fd);
        unlink(probe.c_str());
        throw;
    }
    close(fd);
    unlink(probe.c_str());
    if (!refused)
        throw Refused("an immutable file in " + dir +
                      " still takes writes through a descriptor opened before");
}

OutputTail::OutputTail(std::string path, bool json) : path_(std::move(path)), json_(json) {}

void OutputTail::refresh() {
    std::ifstream in(path_, std::ios::binary);
    // A file the program has not created yet counts as no output, not as an error.
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(read_));
    std::ostringstream fresh;
    fresh << in.rdbuf();
    const std::string text = fresh.str();
    // Counts bytes taken, not whole lines. With "ab\ncd" in the file, read_ becomes 5, "ab"
    // becomes a line and "cd" waits in partial_; a later "e\n" completes it as "cde".
    read_ += text.size();
    partial_ += text;
    // Lines found in the same refresh share one time.
    const auto now = Clock::now();
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        Line line{partial_.substr(0, end), Json::Value(), now};
        partial_.erase(0, end + 1);
        if (json_ && !test_support::parse_json(line.text, line.json)) {
            throw std::runtime_error(path_ + " has a line that is not JSON: " + line.text);
        }
        lines_.push_back(std::move(line));
    }
}

std::optional<std::size_t> OutputTail::wait_for(const Match& match, Clock::time_point deadline,
                                                std::size_t from) {
    for (;;) {
        refresh();
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (match(lines_[i])) return i;
        }
        from = std::max(from, lines_.size());
        // Checked after the look at the file, so even a deadline already past gets one refresh.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kTailPoll);
    }
}

void OutputTail::wait_until(Clock::time_point when) {
    while (Clock::now() < when) {
        refresh();
        std::this_thread::sleep_for(kTailPoll);
    }
    // Picks up what was written during the last sleep, or everything new if the time had already
    // passed.
    refresh();
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // stol() skips the blanks after the colon and stops before the unit. A process that is
        // gone has no status file, so the loop does not run and the throw below follows.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

}  // namespace e2e
