#pragma once

#include <ostream>  // before verb.hpp, which uses it without including it (Boost 1.74)

#include <boost/beast/http/verb.hpp>
#include <map>
#include <string>
#include <string_view>

#include "monitor/status_page/http/status_assets.h"

namespace monitor {

// The path of the metrics for Prometheus, passed to HttpApi as its name: an
// /api/NAME cannot have a slash in it, so the two never meet.
constexpr std::string_view kMetricsPath = "/metrics";

// What a request asks of the status page, decided from its method, target
// and Authorization field alone, before anything is answered.
struct HttpRoute {
    enum class Kind { Refused, Asset, Events, Api };
    Kind kind = Kind::Refused;
    unsigned status = 200;   // Refused: 400, 401, 404, 405 or 421
    std::string error;       // Refused: a fixed text for the answer, never the input
    const Asset* asset = nullptr;
    std::string api_name;                       // Api: "state", "history.csv", ... or kMetricsPath
    std::map<std::string, std::string> query;   // Api: without the token
    bool head = false;                          // answer without the body
};

// A refusal: `status` with `error`, a fixed text.
HttpRoute refused_route(unsigned status, std::string error);

// The status page's routes: GET or HEAD only; "/" is index.html, "/api/events"
// the event stream, "/api/NAME" and "/metrics" the host's answers, other paths
// embedded files. Under /api/ and for /metrics, a non-empty `token` must come
// as "Authorization: Bearer TOKEN" or as the query parameter "token" (an
// EventSource cannot set fields); it is compared in constant time and never
// reaches the API. The page's own files hold no data and are served to anyone
// who reaches the address.
HttpRoute route_request(boost::beast::http::verb method, std::string_view target,
                        std::string_view authorization, std::string_view token);

}  // namespace monitor
