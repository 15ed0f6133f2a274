#pragma once

// A TCP relay on a loopback port in front of another loopback port: each
// connection it accepts gets one of its own to the target, and bytes are
// copied both ways on the relay's thread. The test can freeze the
// connections open now (nothing more is copied either way) and then reset
// their client ends while their target ends stay open: a path that breaks
// for one end only, which the other end notices no sooner than its
// keepalive. Connections made later are relayed as usual.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

class TcpRelay {
public:
    // Throws std::runtime_error when it cannot listen.
    explicit TcpRelay(unsigned short target_port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    unsigned short port() const { return port_; }
    // The connections open now copy nothing more, either way.
    void freeze();
    // The frozen connections' client ends are reset (RST); their target
    // ends stay open until the relay goes.
    void reset_frozen_clients();

private:
    struct Pair {
        int client;  // -1 once reset
        int target;
        bool frozen;
    };
    void run();
    void accept_one();
    // Copies what is ready on `from` to `to`; false when `from` closed or failed.
    static bool copy(int from, int to);

    unsigned short target_port_;
    unsigned short port_ = 0;
    int listener_ = -1;
    std::mutex mutex_;  // pairs_, between the test and the relay's thread
    std::vector<Pair> pairs_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace test_support
