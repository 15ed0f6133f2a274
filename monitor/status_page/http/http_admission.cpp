/*
 * Decides from a snapshot of the held slots whether a newcomer gets in and whose slot it takes.
 * Nothing is closed here: the caller acts on the returned index.
 */
#include "monitor/status_page/http/http_admission.h"

#include <algorithm>

#include "monitor/status_page/http/http_limits.h"

namespace monitor {

Admission admit(const std::vector<HttpSlot>& held, const boost::asio::ip::address& client) {
    const auto own = [&](const HttpSlot& slot) { return slot.client == client; };
    const bool address_full =
        static_cast<std::size_t>(std::count_if(held.begin(), held.end(), own)) >= kHttpMaxPerAddress;
    if (!address_full && held.size() < kHttpMaxConnections) return {true, std::nullopt};
    // Example: an address holding 8 slots, none replaceable, is refused even if the other 8 are
    // free.
    const auto gives_way = std::find_if(held.begin(), held.end(), [&](const HttpSlot& slot) {
        return slot.replaceable && (!address_full || own(slot));
    });
    if (gives_way == held.end()) return {false, std::nullopt};
    return {true, static_cast<std::size_t>(gives_way - held.begin())};
}

}  // namespace monitor
