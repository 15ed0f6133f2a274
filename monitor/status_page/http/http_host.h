#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/status_page/http/http_route.h"

namespace monitor {

// Which names a request's Host field may give. A page served to any name
// could be read through DNS rebinding: a site's page in some browser on the
// network makes its own name resolve to this host and reads the answers as
// its own. Rebinding needs a name, so an IP address (the listen address,
// 127.x, ::1 or any other of the host's) is always accepted, as are
// "localhost" and the configured names. With a token the token is the
// guard (a rebound page never holds it) and any name is accepted: a site
// may reach the page through a forwarded port or a name nobody configured.
class HostNames {
public:
    // `names`: host names as configured, without a port.
    HostNames(std::vector<std::string> names, bool any_name);

    // The refusal of a request for its Host fields (`hosts`: every one
    // given), or nothing when it may be answered. HTTP/1.1 must give exactly
    // one (400); a name not accepted gets 421 with a text that says which
    // are and how to add one. The port, if any, must be a port number; it is
    // not compared, as a forwarded port may differ from the one listened on.
    std::optional<HttpRoute> refusal(unsigned version,
                                     const std::vector<std::string_view>& hosts) const;

private:
    bool accepted(std::string_view name) const;

    std::vector<std::string> names_;  // lower case, no trailing dot
    bool any_name_;
    std::string refused_text_;
};

}  // namespace monitor
