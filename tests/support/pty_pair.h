#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace test_support {

// A virtual null-modem cable: socat joins two pseudo-terminals whose paths are
// symbolic links in a fresh temporary directory. What one end writes, the
// other reads. The destructor ends socat and removes the directory.
//
// stop() pulls the cable out: socat ends, both terminals hang up and the links
// go away. restart() plugs in a new cable at the same two paths; programs
// must reopen them, as they would a replaced serial adapter.
class PtyPair {
public:
    explicit PtyPair(std::chrono::milliseconds ready_timeout = std::chrono::seconds(5));
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }
    // The temporary directory, free for the test's own files.
    const std::string& dir() const { return dir_; }

    void stop();
    void restart();
    bool running() const { return socat_ != nullptr; }

private:
    void start();

    std::chrono::milliseconds ready_timeout_;
    std::string dir_;
    std::string a_;
    std::string b_;
    std::unique_ptr<ChildProcess> socat_;
};

}  // namespace test_support
