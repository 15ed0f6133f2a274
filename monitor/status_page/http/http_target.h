#pragma once

#include <map>
#include <string>
#include <string_view>

namespace monitor {

// A request target split into its decoded path and query parameters.
struct HttpTarget {
    std::string path;
    std::map<std::string, std::string> query;
};

// Reads an origin-form target ("/api/history?data_id=101&keys=a%2Cb").
// Percent-escapes must be two hex digits; in the query '+' is a space (as
// browsers encode forms). At most kHttpMaxParameters parameters of at most
// kHttpMaxParameterBytes each as sent, every key once and not empty; empty
// pieces ("a=1&&b=2", a trailing '&') count for nothing. On a refusal
// returns false and sets `error` to a fixed text that never repeats the input.
bool parse_target(std::string_view text, HttpTarget& target, std::string& error);

// Decodes %XX escapes (and '+' as a space where asked); false on a bad escape.
bool percent_decode(std::string_view text, bool plus_is_space, std::string& out);

}  // namespace monitor
