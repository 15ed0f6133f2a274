#include "monitor/status_page/http/event_stream.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstring>
#include <ctime>

#include "monitor/status_page/http/http_limits.h"
#include "monitor/status_page/http/http_listener.h"
#include "monitor/base/time_text.h"

namespace monitor {

using boost::system::error_code;

namespace {

// {"time"}: the host's local time, as in /api/state.
std::string keepalive_event() {
    return sse_event("keepalive", "{\"time\":\"" + TimeText::local_at(std::time(nullptr)) + "\"}");
}

}  // namespace

namespace {

// Where the next `c` at or after `from` is; the end when there is none.
std::size_t next_of(std::string_view data, std::size_t from, char c) {
    const void* at = std::memchr(data.data() + from, c, data.size() - from);
    return at != nullptr ? static_cast<std::size_t>(static_cast<const char*>(at) - data.data())
                         : data.size();
}

}  // namespace

std::string sse_event(std::string_view name, std::string_view data) {
    std::string text;
    text.reserve(name.size() + data.size() + 16);
    text.append("event: ").append(name).append("\n");
    // CR, LF and CRLF all end a line of the stream. Each kind is looked for
    // with memchr, once past the last one found: a round's event (compact
    // JSON, which escapes both) is a single line of about a kilobyte.
    std::size_t start = 0;
    std::size_t cr = next_of(data, 0, '\r');
    std::size_t lf = next_of(data, 0, '\n');
    while (true) {
        const std::size_t end = std::min(cr, lf);
        text.append("data: ").append(data.substr(start, end - start)).append("\n");
        if (end == data.size()) break;
        start = end + (cr == end && lf == end + 1 ? 2 : 1);
        if (cr < start) cr = next_of(data, start, '\r');
        if (lf < start) lf = next_of(data, start, '\n');
    }
    text += '\n';
    return text;
}

EventStream::EventStream(boost::asio::ip::tcp::socket socket, boost::asio::ip::address client,
                         std::shared_ptr<HttpListener> site)
    : socket_(std::move(socket)),
      client_(std::move(client)),
      keepalive_(socket_.get_executor()),
      site_(std::move(site)) {}

EventStream::~EventStream() { close(); }

void EventStream::start(std::string opening) {
    site_->enter(this);
    error_code ignored;
    socket_.set_option(boost::asio::socket_base::send_buffer_size(kHttpWatcherSendBuffer), ignored);
    send(std::make_shared<const std::string>(std::move(opening)));
    watch_client();
    arm_keepalive();
}

void EventStream::close() {
    if (closed_) return;
    closed_ = true;
    site_->leave(this);
    keepalive_.cancel();
    queue_.clear();
    backlog_ = 0;
    error_code ignored;
    socket_.close(ignored);
}

void EventStream::send(const std::shared_ptr<const std::string>& text) {
    if (closed_) return;
    backlog_ += text->size();
    if (backlog_ > kHttpWatcherBacklog) {
        // Reset rather than close: the kernel would keep trying to deliver
        // what the socket holds to a client that does not read.
        error_code ignored;
        socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        return close();
    }
    queue_.push_back(text);
    if (queue_.size() == 1) write_next();
}

void EventStream::write_next() {
    boost::asio::async_write(socket_, boost::asio::buffer(*queue_.front()),
                             [self = shared_from_this()](const error_code& ec, std::size_t) {
                                 if (self->closed_) return;
                                 if (ec) return self->close();
                                 self->backlog_ -= self->queue_.front()->size();
                                 self->queue_.pop_front();
                                 if (!self->queue_.empty()) self->write_next();
                             });
}

// Reading ends when the client goes (a closed tab), so it stops being watched
// at once rather than at the next failed write.
void EventStream::watch_client() {
    socket_.async_read_some(boost::asio::buffer(ignored_),
                            [self = shared_from_this()](const error_code& ec, std::size_t) {
                                if (self->closed_) return;
                                if (ec) return self->close();
                                self->watch_client();
                            });
}

// An event, not a comment: the browser hands comments to no script, and the
// page must see the host alive to trust what it shows.
void EventStream::arm_keepalive() {
    keepalive_.expires_after(kHttpKeepalive);
    keepalive_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec || self->closed_) return;
        self->send(std::make_shared<const std::string>(keepalive_event()));
        self->arm_keepalive();
    });
}

}  // namespace monitor
