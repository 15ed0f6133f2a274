#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "monitor/base/host_clock.h"
#include "monitor/status_page/http/http_answer.h"

namespace monitor {

class HttpConnection;
class EventStream;

// What the status page's connections share: the listening socket, the token,
// the API, and the open connections and event-stream watchers, which it
// counts against their bounds and closes on stop. Connections keep it alive,
// so it outlives the server that made it while their handlers are pending.
class HttpListener : public std::enable_shared_from_this<HttpListener> {
public:
    HttpListener(boost::asio::io_context& io, std::string token, HttpApi api);

    // Binds and starts accepting; throws std::runtime_error naming the address.
    void listen(const std::string& address, unsigned port);
    unsigned short port() const { return port_; }
    // Closes the listening socket and every connection.
    void close();

    bool watched() const { return !watchers_.empty(); }
    bool room_for_watcher() const;
    void broadcast(const std::shared_ptr<const std::string>& text);

    const std::string& token() const { return token_; }
    const HttpApi& api() const { return api_; }

    // Connections and watchers enter on start and leave when they close.
    void enter(HttpConnection* connection) { connections_.push_back(connection); }
    void enter(EventStream* watcher) { watchers_.push_back(watcher); }
    void leave(HttpConnection* connection);
    void leave(EventStream* watcher);

private:
    void accept();
    // Whether a newcomer may start: under the bound, or once the oldest
    // connection idle between requests is closed for it.
    bool make_room();

    boost::asio::ip::tcp::acceptor acceptor_;
    HostTimer retry_;  // after a failed accept (out of descriptors), not at once
    unsigned short port_ = 0;
    std::string token_;
    HttpApi api_;
    std::vector<HttpConnection*> connections_;  // oldest first
    std::vector<EventStream*> watchers_;
};

}  // namespace monitor
