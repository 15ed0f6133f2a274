/*
 * Runs one client's exchange as a chain of asynchronous steps: start() reads a request,
 * on_request() sorts errors from whole requests, answer() picks the response and send() writes it,
 * then goes back to await_request() or on to linger(). The handlers hold a shared pointer to the
 * connection, so it lives while something is pending. One deadline_ serves all phases and is
 * rearmed as they change. close() can come between any two steps, from the deadline, the listener
 * or an error, so handlers look at closed_ before going on.
 */
#include "monitor/status_page/http/http_connection.h"

#include <boost/asio/read.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "monitor/status_page/http/event_stream.h"
#include "monitor/status_page/http/http_limits.h"
#include "monitor/status_page/http/http_listener.h"

namespace monitor {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// A request the parser refused, as the status of its answer; 0 where the
// connection just ended (closed, reset, cut off mid-request).
unsigned refusal_status(const error_code& ec) {
    // The named errors share the category tested last, so they have to be picked out before it
    // turns the rest into 400. An error of another category, such as a reset reported by the
    // socket, gives 0.
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit || ec == http::error::unexpected_body) return 413;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
    return ec.category() == http::make_error_code(http::error::bad_target).category() ? 400 : 0;
}

}  // namespace

// deadline_ takes its executor from socket_, so socket_ must stay declared before it. The number
// given to buffer_ is its maximum size, 2 * 8 KiB = 16 KiB, not an amount allocated up front.
HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket,
                               boost::asio::ip::address client, std::shared_ptr<HttpListener> site)
    : socket_(std::move(socket)),
      client_(std::move(client)),
      deadline_(socket_.get_executor()),
      site_(std::move(site)),
      buffer_(kHttpReadBuffer) {}

// Covers a connection dropped without close(): the listener holds plain pointers, so this one must
// be off its list before the memory goes.
HttpConnection::~HttpConnection() { close(); }

// Kept apart from the constructor because arm() and read_request() call shared_from_this(), which
// needs a shared_ptr to own the object already.
void HttpConnection::start() {
    site_->enter(this);
    error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    arm(kHttpRequestTime);
    read_request();
}

// Safe to repeat: the first call does the work and later ones, the destructor's included, return
// at once. closed_ is set before the socket closes, so handlers that wake with an aborted
// operation find it set and stop.
void HttpConnection::close() {
    if (closed_) return;
    closed_ = true;
    site_->leave(this);
    deadline_.cancel();
    error_code ignored;
    socket_.close(ignored);
}

bool HttpConnection::idle() const {
    // Bytes the kernel holds are a request on its way: its wait has not run yet.
    error_code ec;
    return awaiting_ && socket_.available(ec) == 0 && !ec;
}

HttpSlot HttpConnection::slot(HostClock::time_point now) const {
    // A connection that has had a whole request counts as replaceable only while idle; one that
    // has not counts from 3 seconds after it opened, even if part of a request has arrived.
    return {client_, idle() || (!served_ && now - opened_ >= kHttpFirstRequestTime)};
}

// Setting a new expiry cancels the wait before it, whose handler then gets an error and does
// nothing, so one timer can serve phase after phase. The waiting handler also keeps the connection
// alive until it fires or is cancelled.
void HttpConnection::arm(HostClock::duration limit) {
    deadline_.expires_after(limit);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->close();
    });
}

void HttpConnection::read_request() {
    // A parser handles a single message, so each request gets a new one. buffer_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHttpHeaderLimit);
    // A request that declares a body fails with body_limit here, which refusal_status() turns into
    // 413.
    parser_->body_limit(0);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                         self->on_request(ec);
                     });
}

// Between requests: the next one's time starts with its first byte.
void HttpConnection::await_request() {
    // Bytes of a pipelined request may have been read along with the last one. They are no longer
    // in the kernel, so waiting for the socket to become readable could sit out the idle time with
    // a request in hand.
    if (buffer_.size() > 0) {
        arm(kHttpRequestTime);
        read_request();
        return;
    }
    arm(kHttpIdleTime);
    awaiting_ = true;
    // Waits for readiness without reading, so the idle limit can be exchanged for the request
    // limit before parsing begins.
    socket_.async_wait(boost::asio::socket_base::wait_read,
                       [self = shared_from_this()](const error_code& ec) {
                           self->awaiting_ = false;
                           if (self->closed_) return;
                           if (ec) return self->close();
                           self->arm(kHttpRequestTime);
                           self->read_request();
                       });
}

void HttpConnection::on_request(const error_code& ec) {
    if (closed_) return;
    if (ec) {
        const unsigned status = refusal_status(ec);
        // The peer is gone or the stream broke off, so there is nobody to answer.
        if (status == 0) return close();
        return refuse(status, status == 431   ? "request header too large"
                              : status == 413 ? "request body not accepted"
                                              : "bad request");
    }
    served_ = true;
    answer(parser_->get());
}

void HttpConnection::answer(const http::request<http::empty_body>& request) {
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    std::vector<std::string_view> hosts;
    for (auto [at, end] = request.equal_range(http::field::host); at != end; ++at)
        hosts.emplace_back(at->value().data(), at->value().size());
    // The Host check comes before the token and the route are looked at, so a request under a
    // wrong name learns nothing about either.
    if (const auto refused = site_->host_names().refusal(version, hosts)) {
        response_ = answer_route(*refused, site_->api());
        return send(version, keep_alive, request.method() == http::verb::head);
    }
    const auto target = request.target();
    const auto authorization = request[http::field::authorization];
    HttpRoute route = route_request(
        request.method(), {target.data(), target.size()},
        {authorization.data(), authorization.size()}, site_->token());
    // Copied out because the route is moved into the queue below; after that, only the copies are
    // used.
    const bool head = route.head;
    if (route.kind == HttpRoute::Kind::Api) {
        // Answered in a turn of its own; meanwhile nothing more is read.
        const bool queued = site_->turns().ask(
            std::move(route), [self = shared_from_this(), version, keep_alive, head](HttpResponse r) {
                if (self->closed_) return;
                self->response_ = std::move(r);
                self->send(version, keep_alive, head);
            });
        if (queued) return;
        response_ = error_response(503, "busy, ask again in a moment");
    } else if (route.kind == HttpRoute::Kind::Events && !head) {
        if (site_->room_for_watcher()) return hand_over(route);
        response_ = error_response(503, "too many event-stream watchers");
    } else {
        response_ = answer_route(route, site_->api());
    }
    send(version, keep_alive, head);
}

void HttpConnection::refuse(unsigned status, const char* text) {
    response_ = error_response(status, text);
    // What follows a request that failed to parse can't be told apart from its remains, so the
    // connection isn't kept alive. The version is fixed at 1.1, as the request's own may not have
    // been read.
    send(11, false, false);
}

void HttpConnection::send(unsigned version, bool keep_alive, bool head) {
    finish_response(response_, version, keep_alive, head);
    arm(kHttpRequestTime);
    // The write refers to response_ until it completes, so the response has to be a member and
    // must not be replaced before the handler runs.
    http::async_write(socket_, response_,
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                          if (self->closed_) return;
                          // end_of_stream: written, and the answer said it closes.
                          if (ec && ec != http::error::end_of_stream) return self->close();
                          if (self->response_.keep_alive()) return self->await_request();
                          self->linger();
                      });
}

// Closing with unread input would reset the connection and could lose the
// answer before the client reads it: end the sending side, then read what
// still comes until the client closes too (or the deadline).
void HttpConnection::linger() {
    error_code ignored;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    drain();
}

void HttpConnection::drain() {
    // The deadline is not rearmed here: the one set in send() covers the answer and the draining
    // together, so a client that keeps sending can't stretch it.
    socket_.async_read_some(boost::asio::buffer(discard_),
                            [self = shared_from_this()](const error_code& ec, std::size_t) {
                                if (self->closed_) return;
                                if (ec) return self->close();
                                self->drain();
                            });
}

// Turns the connection into an event stream. The header goes out without prepare_payload(), so it
// carries no Content-Length, and the current state is sent in the same text, so that a new watcher
// need not wait for the next change.
void HttpConnection::hand_over(const HttpRoute& route) {
    HttpResponse head = answer_route(route, site_->api());
    head.version(11);
    head.keep_alive(false);  // the stream ends with the connection
    std::ostringstream text;
    text << head.base();
    const HttpAnswer state = call_api(site_->api(), "state", {});
    auto stream = std::make_shared<EventStream>(std::move(socket_), client_, site_);
    close();  // leaves the site before the watcher enters: it is the same client
    stream->start(text.str() + sse_event("state", state.body));
}

}  // namespace monitor
