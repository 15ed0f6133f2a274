/*
 * Forwards loopback TCP connections to another loopback port from one background thread. The
 * constructor binds, listens and starts run(), which lists the live descriptors, waits in poll,
 * then accepts and copies while holding the mutex; freeze() and reset_frozen_clients() take the
 * same mutex, so they act between two rounds of copying. A finished pair stays in the list with
 * its client at -1, and its target descriptor is closed only by the destructor.
 */
#include "tests/support/tcp_relay.h"

#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace test_support {

TcpRelay::TcpRelay(unsigned short target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which is why getsockname has to follow bind before
    // port_ can be filled in.
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // A constructor that throws gets no destructor call, so the listener is closed here.
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("the relay cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    stopping_ = true;
    // The thread may still be waiting in poll or copying. Once it is joined nobody else uses the
    // descriptors, and they can be closed without the lock.
    thread_.join();
    for (const Pair& p : pairs_) {
        if (p.client >= 0) ::close(p.client);
        ::close(p.target);
    }
    ::close(listener_);
}

void TcpRelay::freeze() {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Pair& p : pairs_) p.frozen = true;
}

void TcpRelay::reset_frozen_clients() {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Pair& p : pairs_) {
        if (!p.frozen || p.client < 0) continue;
        const linger abort{1, 0};  // a close that sends RST
        ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(p.client);
        p.client = -1;
    }
}

void TcpRelay::accept_one() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback_address(target_port_);
    if (target < 0 ||
        ::connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (target >= 0) ::close(target);
        ::close(client);  // as if the target refused
        return;
    }
    pairs_.push_back({client, target, false});
}

bool TcpRelay::copy(int from, int to) {
    char buffer[16384];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    // A write may take less than it was offered: if 10000 of 16384 bytes go out, the next pass
    // offers the remaining 6384.
    for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

void TcpRelay::run() {
    while (!stopping_) {
        // The listener keeps index 0, and the copying loop below starts at 1.
        std::vector<pollfd> ready{{listener_, POLLIN, 0}};
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const Pair& p : pairs_) {
                if (p.frozen || p.client < 0) continue;
                ready.push_back({p.client, POLLIN, 0});
                ready.push_back({p.target, POLLIN, 0});
            }
        }
        // The lock is not held during the wait, so the test can freeze pairs meanwhile. The 20 ms
        // limit bounds how long an idle relay takes to see stopping_.
        if (::poll(ready.data(), ready.size(), 20) <= 0) continue;
        const std::lock_guard<std::mutex> lock(mutex_);
        if ((ready[0].revents & POLLIN) != 0) accept_one();
        for (std::size_t i = 1; i < ready.size(); ++i) {
            if (ready[i].revents == 0) continue;
            for (Pair& p : pairs_) {
                // A pair frozen or reset meanwhile copies nothing more.
                if (p.frozen || p.client < 0) continue;
                const bool from_client = ready[i].fd == p.client;
                if (!from_client && ready[i].fd != p.target) continue;
                if (!copy(ready[i].fd, from_client ? p.target : p.client)) {
                    // One end went: the other is closed too, as a relay does.
                    ::close(p.client);
                    p.client = -1;
                    ::shutdown(p.target, SHUT_RDWR);
                }
            }
        }
    }
}

}  // namespace test_support
