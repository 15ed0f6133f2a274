/*
 * Finds the port a host printed on its standard error and sends HTTP/1.1 requests to it over
 * loopback, in two ways. The blocking way builds the request text, connects from a chosen loopback
 * address, writes it and reads one whole response, with errors thrown as exceptions. The timed way
 * runs connect, write and read as chained handlers on its own io_context and turns failure or
 * lateness into an empty result. Both end in the same conversion to a plain reply.
 */
#include "tests/e2e/status_rig.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>

#include "tests/support/files.h"
#include "tests/support/json_reading.h"

namespace e2e {

unsigned short status_port(const std::string& stderr_path,
                           std::chrono::steady_clock::time_point deadline) {
    const std::string mark = "status page on http://127.0.0.1:";
    if (!test_support::wait_for_text(stderr_path, mark, deadline)) return 0;
    const std::string err = test_support::slurp(stderr_path);
    // std::stoul stops at the first character that is not a digit, so text after the port on that
    // line does no harm.
    return static_cast<unsigned short>(std::stoul(err.substr(err.find(mark) + mark.size())));
}

Json::Value HttpReply::json() const {
    return test_support::json_value(body);
}

namespace {

HttpReply to_reply(const boost::beast::http::response<boost::beast::http::string_body>& response) {
    HttpReply reply;
    reply.status = response.result_int();
    for (const auto& field : response) {
        std::string name(field.name_string());
        // The lambda takes unsigned char because std::tolower is undefined for negative values. A
        // header that occurs twice keeps its last value, since the map entry is overwritten.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        reply.headers[name] = std::string(field.value());
    }
    reply.body = response.body();
    return reply;
}

}  // namespace

boost::asio::ip::tcp::socket connect_from(boost::asio::io_context& io, unsigned short port,
                                          const std::string& from) {
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    // Binding before connecting fixes the address the server sees as its peer; port 0 leaves the
    // local port to the system. The socket is opened as IPv4, so `from` must be an IPv4 address.
    socket.bind({boost::asio::ip::make_address(from), 0});
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    return socket;
}

HttpReply http_get(unsigned short port, const std::string& target,
                   const std::vector<std::string>& raw_head, const std::string& from) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The lines must come without their own line ends: a CRLF is added here, and an empty line
    // would end the head early.
    for (const std::string& line : raw_head) request += line + "\r\n";
    return http_exchange(port, request + "Connection: close\r\n\r\n", from);
}

HttpReply http_exchange(unsigned short port, const std::string& request, const std::string& from) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket = connect_from(io, port, from);
    const timeval limit{10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return to_reply(response);
}


std::optional<HttpReply> http_get_within(unsigned short port, const std::string& target,
                                         std::chrono::milliseconds limit) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    bool done = false;
    // The handlers hold references to this function's locals, which is sound because they run only
    // inside run_for below.
    socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), port},
                         [&](boost::system::error_code connected) {
                             if (connected) return;
                             boost::asio::async_write(
                                 socket, boost::asio::buffer(request),
                                 [&](boost::system::error_code sent, std::size_t) {
                                     if (sent) return;
                                     http::async_read(socket, buffer, response,
                                                      [&](boost::system::error_code read,
                                                          std::size_t) { done = !read; });
                                 });
                         });
    // Returns before the limit once no work is left, so a refused connection gives an empty result
    // at once.
    io.run_for(limit);
    if (!done) return std::nullopt;
    return to_reply(response);
}

}  // namespace e2e
