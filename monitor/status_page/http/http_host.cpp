/*
 * Checks a request's Host fields in three steps: how many there are, whether the one given is well
 * formed, and whether its name is accepted. Configured names and the name asked for both go
 * through canonical(), so they compare as plain strings. The refusal text is built once in the
 * constructor and reused.
 */
#include "monitor/status_page/http/http_host.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace monitor {
namespace {

// DNS names compare without case and with or without the root's dot.
std::string canonical(std::string_view name) {
    // One dot at most is dropped: "NAS.Local." becomes "nas.local".
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool port_number(std::string_view text) {
    // The digit and length tests come first so that std::stoul can neither throw nor overflow: at
    // most 99999 reaches it, and "70000" is then turned down by the range.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
        return false;
    return std::stoul(std::string(text)) <= 65535;
}

// "name", "name:port", "[v6]" or "[v6]:port": the name, or nothing when
// the field is not one of them.
std::optional<std::string_view> host_name(std::string_view field) {
    std::string_view name = field;
    std::string_view port;
    bool has_port = false;
    // For "[::1]:8080" the bracket closes at index 4, which leaves "::1" as the name and "8080" as
    // the port. The brackets are needed: a bare "::1" would split at its first colon, give an
    // empty name and be refused.
    if (!field.empty() && field.front() == '[') {
        const std::size_t close = field.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = field.substr(1, close - 1);
        const std::string_view rest = field.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            has_port = true;
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = field.find(':'); colon != std::string_view::npos) {
        name = field.substr(0, colon);
        has_port = true;
        port = field.substr(colon + 1);
    }
    // has_port tells "name:" from "name": the first has an empty port and is refused, the second
    // has none and passes.
    if (name.empty() || (has_port && !port_number(port))) return std::nullopt;
    return name;
}

}  // namespace

HostNames::HostNames(std::vector<std::string> names, bool any_name) : any_name_(any_name) {
    std::string listed;
    for (const std::string& name : names) {
        names_.push_back(canonical(name));
        listed += ", " + names_.back();
    }
    // One line, and never the name the client gave.
    refused_text_ = "host name not accepted: open the page by an IP address, localhost" + listed +
                    ", or add its name to http.allowed_hosts in the configuration";
}

std::optional<HttpRoute> HostNames::refusal(unsigned version,
                                            const std::vector<std::string_view>& hosts) const {
    if (hosts.empty()) {
        if (version >= 11) return refused_route(400, "Host field required");
        return std::nullopt;  // HTTP/1.0 needs none, and a browser always sends one
    }
    if (hosts.size() > 1) return refused_route(400, "Host field given twice");
    const std::optional<std::string_view> name = host_name(hosts.front());
    if (!name) return refused_route(400, "bad Host field");
    // any_name_ lifts just the check of the name; a missing, doubled or malformed field has been
    // refused by now.
    if (any_name_ || accepted(*name)) return std::nullopt;
    return refused_route(421, refused_text_);
}

bool HostNames::accepted(std::string_view name) const {
    // The error code is used as the answer to "is this an IP address?"; the overload without it
    // would throw for an ordinary host name.
    boost::system::error_code not_ip;
    boost::asio::ip::make_address(std::string(name), not_ip);
    if (!not_ip) return true;
    const std::string wanted = canonical(name);
    return wanted == "localhost" || std::find(names_.begin(), names_.end(), wanted) != names_.end();
}

}  // namespace monitor
