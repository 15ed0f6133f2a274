#pragma once

#include <optional>
#include <string>
#include <vector>

#include "monitor/config/host_config.h"

namespace monitor {

// The texts the link reports a broker connection's failures with (one line
// on standard error and the `link` line's reason, naming the first reason
// of an outage). No client library here: the adapter (mosquitto_client.cpp)
// turns the library's codes into a LibraryError.

// What the client library reported, free of its types.
struct LibraryError {
    enum class Kind {
        Errno,    // a system call failed: `saved_errno` says why
        Resolve,  // the broker's name could not be resolved
        Tls,      // TLS failed: `text` is the library's text for it
        Other,    // `text` is the library's text for its code
    };
    Kind kind = Kind::Other;
    int saved_errno = 0;
    std::string text;
};

// One connection's failures. For a TLS failure the library's code says
// little; what it logged ("Error: host name verification failed.",
// "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify
// failed") names the check that refused the broker, or the file it could
// not use, so those lines are kept (the first four different ones).
class ConnectionErrors {
public:
    explicit ConnectionErrors(std::string host) : host_(std::move(host)) {}

    // A line the library logged as an error.
    void logged(const std::string& line);
    // A new connection: nothing logged yet.
    void clear() { logged_.clear(); }

    // The failure's text: the system's, the library's, or for TLS what the
    // library logged.
    std::string failure(const LibraryError& error) const;
    // The client could not be set up (will, login, TLS files).
    std::string setup_failure(const LibraryError& error) const {
        return "cannot set the client up: " + failure(error);
    }

private:
    std::string host_;
    std::vector<std::string> logged_;
};

// What the library logs as an error, without its prefixes ("Error: ",
// "OpenSSL Error[N]: ...:") and its trailing full stop.
std::string library_log_error(std::string line);

// The library could not make a client at all.
std::string cannot_make_client(int saved_errno);
// The broker answered the connection with a refusal (the library's text for
// its return code).
std::string refused(const std::string& connack_text);
// The connection ended without an error of the library's.
std::string connection_closed();
// The broker did not answer a keepalive.
std::string no_keepalive_answer();
// The broker took the connection and never answered it.
std::string no_answer_within(unsigned keepalive_s);
// A TLS file of the configuration that cannot be read now (read at start,
// gone since), named with its key: the library would only say that its
// arguments are invalid. Nothing when all can be read.
std::optional<std::string> unreadable_tls_file(const TlsConfig& tls);

}  // namespace monitor
