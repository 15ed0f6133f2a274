#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "monitor/base/host_clock.h"
#include "monitor/status_page/http/api_turns.h"
#include "monitor/status_page/http/http_answer.h"
#include "monitor/status_page/http/http_host.h"

namespace monitor {

class HttpConnection;
class EventStream;

// What the status page's connections share: the listening socket, the token,
// the accepted Host names, the API and its turns, and the open connections
// and event-stream watchers, which it counts against their bounds (per
// client address too) and closes on stop. Connections keep it alive,
// so it outlives the server that made it while their handlers are pending.
class HttpListener : public std::enable_shared_from_this<HttpListener> {
public:
    // `host_names`: accepted in Host besides IP addresses and localhost
    // while there is no token.
    HttpListener(boost::asio::io_context& io, std::string token,
                 std::vector<std::string> host_names, HttpApi api);

    // Binds and starts accepting; throws std::runtime_error naming the address.
    void listen(const std::string& address, unsigned port);
    unsigned short port() const { return port_; }
    // Closes the listening socket and every connection.
    void close();

    bool watched() const { return !watchers_.empty(); }
    bool room_for_watcher() const;
    void broadcast(const std::shared_ptr<const std::string>& text);

    const std::string& token() const { return token_; }
    const HostNames& host_names() const { return host_names_; }
    const HttpApi& api() const { return turns_.api(); }
    ApiTurns& turns() { return turns_; }

    // Connections and watchers enter on start and leave when they close.
    void enter(HttpConnection* connection) { connections_.push_back(connection); }
    void enter(EventStream* watcher) { watchers_.push_back(watcher); }
    void leave(HttpConnection* connection);
    void leave(EventStream* watcher);

private:
    void accept();
    // Whether a newcomer from `client` may start, after closing the
    // connection that gives way for it, if any (http_admission.h).
    bool make_room(const boost::asio::ip::address& client);

    boost::asio::ip::tcp::acceptor acceptor_;
    HostTimer retry_;  // after a failed accept (out of descriptors), not at once
    unsigned short port_ = 0;
    std::string token_;
    HostNames host_names_;
    ApiTurns turns_;
    std::vector<HttpConnection*> connections_;  // oldest first
    std::vector<EventStream*> watchers_;
};

}  // namespace monitor
