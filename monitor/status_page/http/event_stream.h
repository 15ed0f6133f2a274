#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "monitor/base/host_clock.h"

namespace monitor {

class HttpListener;

// One server-sent event: "event: NAME", one "data:" line per line of the
// data (an event's data cannot hold a line break), and the blank line.
std::string sse_event(std::string_view name, std::string_view data);

// A watcher of /api/events: the connection after its request, sending the
// events in order, a keepalive event every kHttpKeepalive, and
// nothing else until it closes. Events are shared between watchers, never
// copied; a watcher that lets more than kHttpWatcherBacklog bytes wait is
// dropped (its browser reconnects when it reads again).
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(boost::asio::ip::tcp::socket socket, boost::asio::ip::address client,
                std::shared_ptr<HttpListener> site);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Sends `opening` (the answer's head and the first event), then what comes.
    void start(std::string opening);
    void send(const std::shared_ptr<const std::string>& text);
    void close();
    const boost::asio::ip::address& client() const { return client_; }

private:
    void write_next();
    void watch_client();
    void arm_keepalive();

    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::address client_;  // counted against its address's bound
    HostTimer keepalive_;
    std::shared_ptr<HttpListener> site_;
    std::deque<std::shared_ptr<const std::string>> queue_;  // the front is being written
    std::size_t backlog_ = 0;                               // bytes in the queue
    std::array<char, 256> ignored_{};  // the client has nothing more to say
    bool closed_ = false;
};

}  // namespace monitor
