#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

#include "monitor/status_page/http/http_answer.h"
#include "monitor/status_page/http/http_route.h"

namespace monitor {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to a route (for Events, the stream's fields alone: a HEAD).
// Every answer says nosniff and the page's content policy; API and error
// answers are never stored by a cache.
HttpResponse answer_route(const HttpRoute& route, const HttpApi& api);

// {"error": TEXT} with the fields its status calls for (Allow, WWW-Authenticate,
// Retry-After).
HttpResponse error_response(unsigned status, std::string_view text);

// The API's answer, its body whole or begun (HttpAnswer::more); what it
// throws becomes a 500 with a fixed text.
HttpAnswer call_api(const HttpApi& api, const std::string& name,
                    const std::map<std::string, std::string>& query);
// The next piece of a begun answer: false once it is whole (`more` cleared);
// what it throws becomes a 500 as above.
bool continue_api(HttpAnswer& answer);
// A whole answer of the API as the server sends it.
HttpResponse api_response(const HttpAnswer& answer);

// Sets version, keep-alive and Content-Length; a HEAD keeps the length, not the body.
void finish_response(HttpResponse& response, unsigned version, bool keep_alive, bool head);

}  // namespace monitor
