#pragma once

// Loopback TCP ports for the servers a test starts.

#include <netinet/in.h>

namespace test_support {

// 127.0.0.1:port as the socket calls take it.
sockaddr_in loopback_address(unsigned short port);

// A port on 127.0.0.1 that was free a moment ago (the system's pick for a
// socket bound to port 0). Another program may take it meanwhile: a server
// started on it should be retried on a new one when it cannot listen.
unsigned short free_tcp_port();

}  // namespace test_support
