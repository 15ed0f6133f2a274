/*
 * Runs socat as a child that links two pseudo-terminals at fixed paths in a temporary directory,
 * which outlasts each single cable. Starting returns only once both paths can be opened, and
 * stopping removes them, so that the next start cannot take leftovers for new links. socat_ holds
 * the child from a successful start until the stop.
 */
#include "tests/support/pty_pair.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_support {

namespace {

std::string make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ptypair.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy with its own terminating
    // null.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    return buffer.data();
}

// Follows the link, so a dangling one counts as absent; an error also gives false rather than an
// exception.
bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

}  // namespace

PtyPair::PtyPair(std::chrono::milliseconds ready_timeout)
    : ready_timeout_(ready_timeout), dir_(make_temp_dir()), a_(dir_ + "/a"), b_(dir_ + "/b") {
    try {
        start();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the directory is removed here.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw;
    }
}

PtyPair::~PtyPair() {
    socat_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void PtyPair::start() {
    try {
        // socat's notices go to a log file beside the links, not to the test output.
        socat_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"socat", "-d", "-d", "-lf", dir_ + "/socat.log",
                                     "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
        const auto deadline = std::chrono::steady_clock::now() + ready_timeout_;
        while (!(exists(a_) && exists(b_))) {
            // This wait is also the pause between two looks at the links, 10 ms at most.
            if (socat_->wait(std::chrono::milliseconds(10))) {
                throw std::runtime_error("socat ended early; see " + dir_ + "/socat.log");
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("socat links not ready in " + dir_);
            }
        }
    } catch (...) {
        // Leaves running() false after a failed restart.
        socat_.reset();
        throw;
    }
}

void PtyPair::stop() {
    socat_.reset();
    // socat removes its links when it ends by a signal; one killed outright
    // leaves them dangling.
    std::error_code ignored;
    std::filesystem::remove(a_, ignored);
    std::filesystem::remove(b_, ignored);
}

void PtyPair::restart() {
    stop();
    start();
}

}  // namespace test_support
