#pragma once

#include <optional>
#include <string>

namespace monitor {

// What a line's port names. A transparent gateway passes the RTU frames
// as they are over TCP; a Modbus TCP gateway wants each request in an MBAP
// frame (no address byte, no CRC) and answers in one.
enum class PortKind { Serial, RtuOverTcp, ModbusTcp };

struct TcpAddress {
    std::string host;
    unsigned port = 0;
};

// By the port's scheme: "tcp://", "modbus-tcp://", or neither (a device path).
PortKind port_kind(const std::string& port);
// "tcp://" or "modbus-tcp://"; empty for a serial port.
const char* port_scheme(PortKind kind);

// A gateway's host and port number: tcp://HOST:PORT, modbus-tcp://HOST[:PORT]
// (502 by default). Nullopt where the port does not follow its form, `why`
// saying how; the port number is digits only, 1 to 65535.
std::optional<TcpAddress> tcp_address(const std::string& port, std::string& why);

}  // namespace monitor
