#pragma once

#include <functional>
#include <map>
#include <string>

namespace monitor {

// The host's answer to GET /api/NAME?QUERY.
struct HttpAnswer {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    // Set: the answer is a file to save under this name (letters, digits,
    // '-', '_' and '.'), not a page to show.
    std::string attachment;
    // Set: the body is not whole yet. Each call builds a bounded piece of it
    // (or replaces the answer, an error found on the way) and says whether
    // more is to come; the server calls it once per turn of the event loop,
    // so a long answer never holds up a poll.
    std::function<bool(HttpAnswer& answer)> more{};
};

// Answers GET /api/NAME?QUERY (not /api/events), and GET /metrics with the
// name kMetricsPath (http_route.h), on the event loop's thread.
using HttpApi = std::function<HttpAnswer(const std::string& name,
                                         const std::map<std::string, std::string>& query)>;

}  // namespace monitor
