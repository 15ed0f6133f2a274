#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <optional>
#include <vector>

namespace monitor {

// A connection or event stream holding one of the server's slots, as the
// choice of who gives way for a newcomer sees it.
struct HttpSlot {
    boost::asio::ip::address client;
    // Closing it loses nothing the client will miss: kept alive with no next
    // request begun, or still without a whole first request after
    // kHttpFirstRequestTime (a socket opened and left silent or trickling).
    bool replaceable = false;
};

// What happens to a newcomer: refused (closed at once), or admitted after
// the slot `evict` (an index into the held slots) is closed, if any.
struct Admission {
    bool admitted = false;
    std::optional<std::size_t> evict;
};

// Admits a newcomer from `client` given the slots held, oldest first. An
// address at kHttpMaxPerAddress can only replace one of its own slots, so
// no address ever holds them all; at kHttpMaxConnections the newcomer
// replaces the oldest replaceable slot, whoever holds it. Requests in
// progress and event streams never give way.
Admission admit(const std::vector<HttpSlot>& held, const boost::asio::ip::address& client);

}  // namespace monitor
