#include "monitor/status_page/http/http_route.h"

#include <algorithm>
#include <cctype>

#include "monitor/status_page/http/http_target.h"

namespace monitor {
namespace {

using boost::beast::http::verb;

// Takes as long for every guess of the same length, so the time of an
// answer tells nothing about how much of a guess was right.
bool same_secret(std::string_view given, std::string_view secret) {
    unsigned diff = given.size() == secret.size() ? 0U : 1U;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const unsigned g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
        diff |= g ^ static_cast<unsigned char>(secret[i]);
    }
    return diff == 0;
}

// The credential of "Bearer CREDENTIAL" (the scheme in any case), or empty.
std::string_view bearer_credential(std::string_view authorization) {
    constexpr std::string_view scheme = "bearer ";
    if (authorization.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), authorization.begin(), [](char s, char a) {
            return s == std::tolower(static_cast<unsigned char>(a));
        }))
        return {};
    authorization.remove_prefix(scheme.size());
    while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
    return authorization;
}

// A name, or a name and its format ("history.csv"); never a path.
bool api_name(std::string_view name) {
    return !name.empty() && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' ||
                      c == '.';
           });
}

}  // namespace

HttpRoute refused_route(unsigned status, std::string error) {
    HttpRoute route;
    route.status = status;
    route.error = std::move(error);
    return route;
}

HttpRoute route_request(verb method, std::string_view target, std::string_view authorization,
                        std::string_view token) {
    if (method != verb::get && method != verb::head) return refused_route(405, "method not allowed");
    HttpTarget parsed;
    std::string error;
    if (!parse_target(target, parsed, error)) return refused_route(400, error);

    HttpRoute route;
    route.head = method == verb::head;
    constexpr std::string_view api = "/api/";
    const std::string_view path = parsed.path;
    const bool under_api = path.compare(0, api.size(), api) == 0;
    if (under_api || path == kMetricsPath) {
        // The page's own files hold no data and a browser fetches them
        // without the token; the host's answers need it.
        const auto query_token = parsed.query.find("token");
        const bool authorized =
            token.empty() || same_secret(bearer_credential(authorization), token) ||
            (query_token != parsed.query.end() && same_secret(query_token->second, token));
        if (!authorized) return refused_route(401, "token required");
        if (query_token != parsed.query.end()) parsed.query.erase(query_token);
    }
    if (path == kMetricsPath) {
        route.kind = HttpRoute::Kind::Api;
        route.api_name = kMetricsPath;
        return route;
    }
    if (under_api) {
        const std::string_view name = path.substr(api.size());
        if (name == "events") {
            route.kind = HttpRoute::Kind::Events;
        } else if (api_name(name)) {
            route.kind = HttpRoute::Kind::Api;
            route.api_name = name;
            route.query = std::move(parsed.query);
        } else {
            return refused_route(404, "not found");
        }
        return route;
    }
    route.asset = find_asset(path == "/" ? std::string_view("index.html") : path.substr(1));
    if (route.asset == nullptr) return refused_route(404, "not found");
    route.kind = HttpRoute::Kind::Asset;
    return route;
}

}  // namespace monitor
