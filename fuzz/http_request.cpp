// What the status page reads from a client, without sockets: beast's request
// parser with the server's bounds, then, where a request header parses, the
// routing decision (method, target, query, token) with and without a token.
//
// Input: the bytes a client sends. The whole input is also given to the
// target parser as a request target, whatever beast would make of it.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "monitor/status_page/http/http_limits.h"
#include "monitor/status_page/http/http_route.h"
#include "monitor/status_page/http/http_target.h"

namespace {

namespace http = boost::beast::http;
using monitor::HttpRoute;

constexpr std::string_view kToken = "fuzz-Token";

// Percent-encodes byte by byte. Letters, digits and - . _ ~ stay as they are and every other byte
// becomes % and two upper-case hex digits, so a space (0x20) gives %20. keep_slash is for paths,
// where / separates levels; in a key or value it becomes %2F.
std::string encoded(std::string_view text, bool keep_slash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and u >> 4 would index
        // before the start of digits.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
            out.push_back(c);
        } else {
            out += {'%', digits[u >> 4], digits[u & 15]};
        }
    }
    return out;
}

// A target that parses reads back the same from its canonical encoding
// (where that still fits the bounds), and never exceeds them.
void check_target(std::string_view text) {
    monitor::HttpTarget target;
    std::string error;
    if (!monitor::parse_target(text, target, error)) {
        require(!error.empty(), "a refusal says why");
        return;
    }
    require(!target.path.empty() && target.path.front() == '/', "a path starts with /");
    require(target.query.size() <= monitor::kHttpMaxParameters, "at most 16 parameters");
    // The ? is added even without parameters and each pair ends in &, so the parser also has to
    // take an empty query and a trailing &. Path "/a b" with x = "1&2" becomes "/a%20b?x=1%262&".
    std::string again = encoded(target.path, true) + "?";
    bool fits = true;
    for (const auto& [key, value] : target.query) {
        require(!key.empty(), "no empty key");
        const std::string piece = encoded(key, false) + "=" + encoded(value, false);
        // Encoding can turn one byte into three, so a pair within the bound as received may exceed
        // it here. One such pair is enough to skip the reread, since a refusal would then be
        // correct.
        fits = fits && piece.size() <= monitor::kHttpMaxParameterBytes;
        again += piece + "&";
    }
    if (!fits) return;
    monitor::HttpTarget reread;
    require(monitor::parse_target(again, reread, error), "the encoded target parses");
    require(reread.path == target.path && reread.query == target.query, "and reads back the same");
}

// The error text is not compared, only what decides the answer.
bool same_route(const HttpRoute& a, const HttpRoute& b) {
    return a.kind == b.kind && a.status == b.status && a.asset == b.asset &&
           a.api_name == b.api_name && a.query == b.query && a.head == b.head;
}

void check_route(const http::request_parser<http::empty_body>& parser) {
    const auto& request = parser.get();
    const std::string_view target(request.target().data(), request.target().size());
    const auto field = request[http::field::authorization];
    const std::string_view authorization(field.data(), field.size());

    // The same request is routed twice, with an empty token (no check) and with kToken, so any
    // difference between the two results comes from the token alone.
    const HttpRoute open = monitor::route_request(request.method(), target, authorization, "");
    const HttpRoute guarded = monitor::route_request(request.method(), target, authorization, kToken);
    require(open.kind != HttpRoute::Kind::Refused || open.status != 401, "no token, no 401");
    const bool refused_for_token = guarded.kind == HttpRoute::Kind::Refused && guarded.status == 401;
    require(refused_for_token || same_route(open, guarded), "a token only ever refuses");

    monitor::HttpTarget parsed;
    std::string error;
    // The order matters: parsed is filled first, and count() comes before operator[], which would
    // otherwise insert an empty "token" entry.
    const bool query_token = monitor::parse_target(target, parsed, error) &&
                             parsed.query.count("token") != 0 && parsed.query["token"] == kToken;
    // Deliberately loose: the token's text anywhere in the header counts, even "xfuzz-Tokeny".
    // This serves only to show that an answer without any token is wrong; the exact "Bearer " form
    // is checked further down.
    const bool header_token = authorization.find(kToken) != std::string_view::npos;
    // A bad method or target is refused before the token is looked at.
    const bool before_token = open.kind == HttpRoute::Kind::Refused &&
                              (open.status == 405 || open.status == 400);
    // The page's own files hold no data: only /api/ and /metrics ask for the token.
    const bool api_path =
        parsed.path.rfind("/api/", 0) == 0 || parsed.path == monitor::kMetricsPath;
    if (!refused_for_token && !before_token && api_path)
        require(query_token || header_token, "the API answers only with the token");
    if (!api_path) require(!refused_for_token, "the page's files need no token");
    // Either place is enough, so a right query token must pass even beside a wrong header.
    if (query_token || authorization == "Bearer " + std::string(kToken))
        require(!refused_for_token, "the right token is taken");

    // Checking the open route covers the guarded one too, which by now is either equal to it or a
    // 401.
    switch (open.kind) {
        case HttpRoute::Kind::Refused:
            require(open.status == 400 || open.status == 404 || open.status == 405,
                    "refusals are 400, 404 or 405");
            require(!open.error.empty(), "a refusal says why");
            break;
        case HttpRoute::Kind::Asset: require(open.asset != nullptr, "an asset exists"); break;
        case HttpRoute::Kind::Api:
            require(open.api_name == monitor::kMetricsPath ||
                        (!open.api_name.empty() && open.api_name.find('/') == std::string::npos),
                    "an API name is one plain word, or the metrics' path");
            require(open.query.size() <= monitor::kHttpMaxParameters, "at most 16 parameters");
            require(open.query.count("token") == 0, "the token never reaches the API");
            break;
        case HttpRoute::Kind::Events: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_target(bytes);

    http::request_parser<http::empty_body> parser;
    // Both limits must be set before the first put(), which already applies them.
    parser.header_limit(monitor::kHttpHeaderLimit);
    parser.body_limit(0);
    boost::system::error_code ec;
    // put() may take fewer bytes than it is given, typically stopping at the end of the header;
    // used marks where the rest begins.
    std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (!parser.is_header_done()) return 0;
    require(used <= monitor::kHttpHeaderLimit, "no header over the limit is taken");
    check_route(parser);

    while (!ec && !parser.is_done() && used < bytes.size()) {
        const std::size_t more = parser.put(
            boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        // Without progress the same bytes would be offered for ever.
        if (more == 0) break;
        used += more;
    }
    // content_length() is empty when the request declares no length, so it is tested before being
    // read.
    if (parser.is_done())
        require(!parser.content_length() || *parser.content_length() == 0,
                "no request with a body completes");
    return 0;
}
