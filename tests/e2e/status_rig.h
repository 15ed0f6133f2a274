#pragma once

// Parts for the status page's tests: the host's page address, read from the
// line it prints once it listens, and plain HTTP requests to it.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include <boost/asio/ip/tcp.hpp>
#include <vector>

namespace e2e {

// Waits until the host's standard error (the file) names the page's port;
// 0 at the deadline.
unsigned short status_port(const std::string& stderr_path,
                           std::chrono::steady_clock::time_point deadline);

struct HttpReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    Json::Value json() const;
};

// One request on its own connection to 127.0.0.1:port; `raw_head` lines
// (e.g. "Authorization: Bearer x") are added to the request's head. `from`:
// the loopback address it connects from, one site client among several.
HttpReply http_get(unsigned short port, const std::string& target,
                   const std::vector<std::string>& raw_head = {},
                   const std::string& from = "127.0.0.1");

// `request`, as given, on its own connection; throws when no whole answer
// comes within 10 s.
HttpReply http_exchange(unsigned short port, const std::string& request,
                        const std::string& from = "127.0.0.1");

// A connection from `from` to 127.0.0.1:port.
boost::asio::ip::tcp::socket connect_from(boost::asio::io_context& io, unsigned short port,
                                          const std::string& from);

// The same request, given up after `limit` (a host whose loop is stuck
// takes the connection but never answers): empty then.
std::optional<HttpReply> http_get_within(unsigned short port, const std::string& target,
                                         std::chrono::milliseconds limit);

}  // namespace e2e
