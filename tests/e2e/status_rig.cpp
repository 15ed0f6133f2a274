#include "tests/e2e/status_rig.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <json/reader.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/e2e/e2e_rig.h"

namespace e2e {

unsigned short status_port(const std::string& stderr_path,
                           std::chrono::steady_clock::time_point deadline) {
    const std::string mark = "status page on http://127.0.0.1:";
    if (!wait_for_text(stderr_path, mark, deadline)) return 0;
    const std::string err = slurp(stderr_path);
    return static_cast<unsigned short>(std::stoul(err.substr(err.find(mark) + mark.size())));
}

Json::Value HttpReply::json() const {
    Json::Value v;
    std::string errors;
    std::istringstream in(body);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors))
        throw std::runtime_error("not JSON: " + body);
    return v;
}

HttpReply http_get(unsigned short port, const std::string& target,
                   const std::vector<std::string>& raw_head) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& line : raw_head) request += line + "\r\n";
    request += "Connection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    HttpReply reply;
    reply.status = response.result_int();
    for (const auto& field : response) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        reply.headers[name] = std::string(field.value());
    }
    reply.body = response.body();
    return reply;
}

}  // namespace e2e
