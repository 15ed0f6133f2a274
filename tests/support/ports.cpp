/*
 * Builds loopback addresses and finds a port by binding a probe socket to port 0, reading back the
 * number the system chose and closing the probe again.
 */
#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {

sockaddr_in loopback_address(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

unsigned short free_tcp_port() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    // getsockname overwrites address, whose port was 0 until here, with the port that bind picked.
    const bool ok = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // Saved before close, which may change errno and so spoil the message below.
    const int error = errno;
    close(probe);
    if (!ok) throw std::runtime_error(std::string("no free port: ") + std::strerror(error));
    return ntohs(address.sin_port);
}

}  // namespace test_support
