/*
 * Accepts connections one at a time and decides who may stay. Each accepted socket passes
 * make_room(), which may close an older connection, and then becomes an HttpConnection that enters
 * itself in connections_. The lists hold plain pointers and own nothing: connections live by their
 * pending handlers and hold a shared pointer back to the listener. leave() must therefore run
 * before such an object is destroyed.
 */
#include "monitor/status_page/http/http_listener.h"

#include <algorithm>
#include <stdexcept>

#include "monitor/status_page/http/event_stream.h"
#include "monitor/status_page/http/http_admission.h"
#include "monitor/status_page/http/http_connection.h"
#include "monitor/status_page/http/http_limits.h"

namespace monitor {
namespace {

using boost::asio::ip::tcp;

// Does nothing when the item is not listed, so leaving without having entered is harmless.
template <class T>
void erase_one(std::vector<T*>& items, T* item) {
    items.erase(std::remove(items.begin(), items.end(), item), items.end());
}

}  // namespace

// host_names_ reads token_ after the parameter was moved into it, so token_ must stay declared
// first. An empty token gives any_name = false, which turns the name check on.
HttpListener::HttpListener(boost::asio::io_context& io, std::string token,
                           std::vector<std::string> host_names, HttpApi api)
    : acceptor_(io),
      retry_(io),
      token_(std::move(token)),
      host_names_(std::move(host_names), !token_.empty()),
      turns_(io, std::move(api)) {}

void HttpListener::listen(const std::string& address, unsigned port) {
    const std::string where = address + ":" + std::to_string(port);
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(address, ec);
    if (ec) throw std::runtime_error("status page: \"" + address + "\" is not an IP address");
    if (port > 65535) throw std::runtime_error("status page: port " + where + " out of range");
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec still holds the first failure
    // when it is reported.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) {
        acceptor_.close();
        throw std::runtime_error("status page: cannot listen on " + where + ": " + ec.message());
    }
    // Read back from the socket because port 0 lets the system choose a free one.
    port_ = acceptor_.local_endpoint().port();
    accept();
}

void HttpListener::accept() {
    acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& ec,
                                                       tcp::socket socket) {
        // After close() the pending accept still completes; stopping here ends the chain and lets
        // go of the listener.
        if (!self->acceptor_.is_open()) return;
        if (ec) {
            // Running out of descriptors would fail again at once and spin the event loop, so the
            // next try waits a second. close() cancels that wait, and the error it brings keeps
            // accept() from being called.
            self->retry_.expires_after(std::chrono::seconds(1));
            self->retry_.async_wait([self](const boost::system::error_code& waited) {
                if (!waited) self->accept();
            });
            return;
        }
        // Without room the connection is closed at once, before it costs anything.
        boost::system::error_code gone;
        // Fails when the client has already gone. The socket is then closed by its destructor, as
        // it is when no room is made.
        const auto client = socket.remote_endpoint(gone).address();
        if (!gone && self->make_room(client))
            std::make_shared<HttpConnection>(std::move(socket), client, self)->start();
        self->accept();
    });
}

// Page files need no token and browsers keep connections alive, so neither
// idle nor silent connections, nor one address's, may lock the operator out.
bool HttpListener::make_room(const boost::asio::ip::address& client) {
    const HostClock::time_point now = HostClock::now();
    std::vector<HttpSlot> held;
    // The index from admit() is used on connections_ below, so connections go in first and in
    // their own order: with 5 connections and 2 watchers, an index to evict is between 0 and 4.
    for (const HttpConnection* connection : connections_) held.push_back(connection->slot(now));
    for (const EventStream* watcher : watchers_) held.push_back({watcher->client(), false});
    const Admission admission = admit(held, client);
    // Connections come first in `held`, and watchers never give way.
    if (admission.evict) connections_[*admission.evict]->close();  // leaves connections_
    return admission.admitted;
}

// Accepting and the retry stop first, so no newcomer enters while the lists are emptied. Queued
// API answers are cleared before the connections that asked for them close.
void HttpListener::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    turns_.clear();
    // Closing makes each one leave: walk copies.
    for (HttpConnection* connection : std::vector<HttpConnection*>(connections_))
        connection->close();
    for (EventStream* watcher : std::vector<EventStream*>(watchers_)) watcher->close();
}

bool HttpListener::room_for_watcher() const { return watchers_.size() < kHttpMaxWatchers; }

void HttpListener::broadcast(const std::shared_ptr<const std::string>& text) {
    // A watcher over its backlog leaves while it is sent to.
    for (EventStream* watcher : std::vector<EventStream*>(watchers_)) watcher->send(text);
}

void HttpListener::leave(HttpConnection* connection) { erase_one(connections_, connection); }

void HttpListener::leave(EventStream* watcher) { erase_one(watchers_, watcher); }

}  // namespace monitor
