#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>

#include "monitor/base/host_clock.h"
#include "monitor/status_page/http/http_admission.h"
#include "monitor/status_page/http/http_response.h"

namespace monitor {

class HttpListener;

// One client connection of the status page: reads requests (no body), answers
// them in order and keeps the connection alive between them, or hands it to
// an event stream. Every wait has a deadline on the host's clock: a request
// must arrive whole, and an answer leave, within kHttpRequestTime, and an
// idle connection goes after kHttpIdleTime.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(boost::asio::ip::tcp::socket socket, boost::asio::ip::address client,
                   std::shared_ptr<HttpListener> site);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void start();
    void close();
    // Kept alive between requests with nothing of the next one come yet:
    // closing it loses nothing (the client opens another when it needs one).
    bool idle() const;
    // The slot it holds, as a newcomer sees it at `now` (http_admission.h).
    HttpSlot slot(HostClock::time_point now) const;

private:
    void read_request();
    void await_request();
    void on_request(const boost::system::error_code& ec);
    void answer(const boost::beast::http::request<boost::beast::http::empty_body>& request);
    void send(unsigned version, bool keep_alive, bool head);
    void refuse(unsigned status, const char* text);
    void linger();
    void drain();
    void hand_over(const HttpRoute& route);
    void arm(HostClock::duration limit);

    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::address client_;
    HostClock::time_point opened_ = HostClock::now();
    HostTimer deadline_;
    std::shared_ptr<HttpListener> site_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
    HttpResponse response_;
    std::array<char, 512> discard_{};  // what a refused client still sends
    bool awaiting_ = false;            // waiting for the first byte of the next request
    bool served_ = false;              // a whole request came
    bool closed_ = false;
};

}  // namespace monitor
