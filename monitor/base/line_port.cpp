/*
 * Sorts a line's port by its prefix and splits a gateway address into host and port number. The
 * prefix found by port_kind decides how much to strip, whether the port may be left out, and the
 * form quoted in an error. Each failure fills in the reason and returns nothing.
 */
#include "monitor/base/line_port.h"

#include <algorithm>
#include <cstring>

namespace monitor {
namespace {
constexpr const char* kRtuOverTcp = "tcp://";
constexpr const char* kModbusTcp = "modbus-tcp://";
constexpr unsigned kModbusTcpPort = 502;  // the port Modbus TCP is registered on

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}
}  // namespace

PortKind port_kind(const std::string& port) {
    if (starts_with(port, kRtuOverTcp)) return PortKind::RtuOverTcp;
    if (starts_with(port, kModbusTcp)) return PortKind::ModbusTcp;
    return PortKind::Serial;
}

const char* port_scheme(PortKind kind) {
    switch (kind) {
        case PortKind::RtuOverTcp: return kRtuOverTcp;
        case PortKind::ModbusTcp: return kModbusTcp;
        case PortKind::Serial: break;
    }
    return "";
}

std::optional<TcpAddress> tcp_address(const std::string& port, std::string& why) {
    const PortKind kind = port_kind(port);
    const bool port_optional = kind == PortKind::ModbusTcp;
    const std::string form = std::string(port_scheme(kind)) +
                             (port_optional ? "HOST[:PORT]" : "HOST:PORT");
    const std::string address = port.substr(std::strlen(port_scheme(kind)));
    const auto colon = address.rfind(':');
    if (!port_optional && (colon == std::string::npos || colon + 1 == address.size())) {
        why = "has no port: expected " + form;
        return std::nullopt;
    }
    if (colon == 0 || address.empty()) {
        why = "has no host: expected " + form;
        return std::nullopt;
    }
    if (colon == std::string::npos) return TcpAddress{address, kModbusTcpPort};
    // Digits only, checked here: the resolver would take "99999" and wrap it
    // to 34463, or a service name from /etc/services.
    const std::string digits = address.substr(colon + 1);
    unsigned number = 0;  // held at 65536 once past the range
    // 99999 grows through 9999 and is then held at 65536, so a long run of digits cannot overflow
    // back into range. Another character spoils the sum, but the test below rejects the text
    // anyway.
    for (const char c : digits)
        number = std::min(number * 10 + static_cast<unsigned>(c - '0'), 65536U);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        number < 1 || number > 65535) {
        why = "has a port that is not a whole number from 1 to 65535";
        return std::nullopt;
    }
    return TcpAddress{address.substr(0, colon), number};
}

}  // namespace monitor
