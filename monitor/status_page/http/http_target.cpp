/*
 * Splits a raw request target at the first '?' into a path and a query and decodes both.
 * parse_target resets its output, decodes the path and hands the rest to parse_query, which cuts
 * it at '&' and '=' before percent_decode sees the pieces, so escaped separators stay data. A
 * refusal returns false with a fixed error text and may leave the target partly filled.
 */
#include "monitor/status_page/http/http_target.h"

#include "monitor/status_page/http/http_limits.h"

namespace monitor {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_query(std::string_view query, std::map<std::string, std::string>& params,
                 std::string& error) {
    while (!query.empty()) {
        // The last piece has no '&' after it: end is npos, substr takes the whole rest, and the
        // query becomes empty, which ends the loop.
        const std::size_t end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (piece.empty()) continue;
        if (params.size() == kHttpMaxParameters) {
            error = "too many query parameters";
            return false;
        }
        if (piece.size() > kHttpMaxParameterBytes) {
            error = "query parameter too long";
            return false;
        }
        const std::size_t eq = piece.find('=');
        std::string key;
        std::string value;
        // The first '=' splits, so "a=b=c" gives a the value "b=c"; without one the whole piece is
        // the key and the value stays empty.
        if (!percent_decode(piece.substr(0, eq), true, key) ||
            (eq != std::string_view::npos && !percent_decode(piece.substr(eq + 1), true, value))) {
            error = "bad percent escape";
            return false;
        }
        if (key.empty()) {
            error = "query parameter without a name";
            return false;
        }
        // Keys are compared decoded, so "a=1&%61=2" is refused as a repeat.
        if (!params.emplace(std::move(key), std::move(value)).second) {
            error = "query parameter given twice";
            return false;
        }
    }
    return true;
}

}  // namespace

bool percent_decode(std::string_view text, bool plus_is_space, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it
            // before text[2] is read.
            if (i + 2 >= text.size()) return false;
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return false;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(plus_is_space && c == '+' ? ' ' : c);
        }
    }
    return true;
}

bool parse_target(std::string_view text, HttpTarget& target, std::string& error) {
    target = HttpTarget();
    if (text.empty() || text.front() != '/') {
        error = "bad request target";
        return false;
    }
    const std::size_t question = text.find('?');
    if (!percent_decode(text.substr(0, question), false, target.path)) {
        error = "bad percent escape";
        return false;
    }
    if (question == std::string_view::npos) return true;
    return parse_query(text.substr(question + 1), target.query, error);
}

}  // namespace monitor
