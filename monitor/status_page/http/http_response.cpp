/*
 * Builds the responses from routes and API answers. base_response() sets the fields common to them
 * all, error_response(), api_response() and answer_route() add status, caching and body, and
 * finish_response() must come last before an ordinary write, since it fixes the version,
 * keep-alive and length. Exceptions from the API end here as a 500 answer: call_api() guards the
 * first call and continue_api() the later pieces.
 */
#include "monitor/status_page/http/http_response.h"

#include <exception>
#include <string>

#include "monitor/status_page/http/http_limits.h"

namespace monitor {
namespace {

namespace http = boost::beast::http;

boost::beast::string_view view(std::string_view text) { return {text.data(), text.size()}; }

HttpResponse base_response(unsigned status, std::string_view content_type) {
    HttpResponse response;
    response.result(status);
    response.set(http::field::content_type, view(content_type));
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Content-Security-Policy", "default-src 'self'");
    // The page may be opened with ?token=: never pass it on in a Referer.
    response.set("Referrer-Policy", "no-referrer");
    return response;
}

HttpAnswer internal_error() {
    return {500, "application/json", "{\"error\":\"internal error\"}", {}, {}};
}

}  // namespace

HttpResponse error_response(unsigned status, std::string_view text) {
    HttpResponse response = base_response(status, "application/json");
    response.set(http::field::cache_control, "no-store");
    // These statuses each need a field to be of use to the client: the methods allowed, the scheme
    // to authenticate with, or the seconds to wait before asking again.
    if (status == 405) response.set(http::field::allow, "GET, HEAD");
    if (status == 401) response.set(http::field::www_authenticate, "Bearer");
    if (status == 503) response.set(http::field::retry_after, std::to_string(kHttpRetryAfter.count()));
    // The texts are the server's own, plain words that need no escaping.
    response.body() = "{\"error\":\"" + std::string(text) + "\"}";
    return response;
}

// Catches what derives from std::exception, so a failing API call costs one answer and not the
// event loop; the exception's text is not passed to the client.
HttpAnswer call_api(const HttpApi& api, const std::string& name,
                    const std::map<std::string, std::string>& query) {
    try {
        return api(name, query);
    } catch (const std::exception&) {
        return internal_error();
    }
}

// Runs one step and returns whether another is due. The step is put back only when it returns
// true; after false or an exception the answer is final. An empty `more` throws
// std::bad_function_call inside the try, so it too ends as a 500.
bool continue_api(HttpAnswer& answer) {
    // Taken out while it runs: it may replace the answer that holds it.
    auto next = std::move(answer.more);
    // A moved-from std::function may still hold something, so it is emptied explicitly; callers
    // take a set `more` to mean an unfinished answer.
    answer.more = nullptr;
    try {
        if (!next(answer)) return false;
    } catch (const std::exception&) {
        answer = internal_error();
        return false;
    }
    answer.more = std::move(next);
    return true;
}

HttpResponse api_response(const HttpAnswer& answer) {
    HttpResponse response = base_response(answer.status, answer.content_type);
    response.set(http::field::cache_control, "no-store");
    if (answer.status == 503)
        response.set(http::field::retry_after, std::to_string(kHttpRetryAfter.count()));
    // The name goes between quotes unescaped, which relies on the characters HttpAnswer permits
    // for it.
    if (!answer.attachment.empty())
        response.set(http::field::content_disposition,
                     "attachment; filename=\"" + answer.attachment + "\"");
    response.body() = answer.body;
    return response;
}

HttpResponse answer_route(const HttpRoute& route, const HttpApi& api) {
    switch (route.kind) {
        case HttpRoute::Kind::Refused: return error_response(route.status, route.error);
        case HttpRoute::Kind::Asset: {
            HttpResponse response = base_response(200, route.asset->content_type);
            response.body() = std::string(route.asset->bytes);
            return response;
        }
        // Header fields only: for a watcher, HttpConnection::hand_over() sends them and the events
        // follow as the body.
        case HttpRoute::Kind::Events: {
            HttpResponse response = base_response(200, "text/event-stream");
            response.set(http::field::cache_control, "no-store");
            return response;
        }
        case HttpRoute::Kind::Api: break;
    }
    // Whole at once: the server's turns build a long answer a slice a turn.
    HttpAnswer answer = call_api(api, route.api_name, route.query);
    // continue_api() does the work in the condition, so the loop body stays empty. An answer
    // without `more` is whole already and skips the loop.
    while (answer.more && continue_api(answer)) {
    }
    return api_response(answer);
}

// The version is set first because the Connection field that keep_alive() writes depends on it:
// 1.1 stays open unless told to close, 1.0 the other way round. The body is cleared after
// prepare_payload(), so HEAD reports the length GET would have: a body of 120 bytes gives
// Content-Length: 120 and no bytes after the header.
void finish_response(HttpResponse& response, unsigned version, bool keep_alive, bool head) {
    response.version(version);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    if (head) response.body().clear();
}

}  // namespace monitor
