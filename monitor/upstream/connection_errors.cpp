/*
 * Turns the failures of a broker connection into one-line texts. Lines the library logs are
 * stripped by library_log_error() and gathered in logged_ until clear(); failure() uses them for a
 * TLS failure only, and otherwise takes the system's text, a fixed one or the library's own.
 */
#include "monitor/upstream/connection_errors.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace monitor {

std::string library_log_error(std::string line) {
    if (line.rfind("OpenSSL Error[", 0) == 0) {
        // The cut is after the last colon: "OpenSSL Error[0]: error:0A000086:SSL
        // routines::certificate verify failed" leaves "certificate verify failed". Without a
        // colon, npos + 1 wraps to 0 and nothing is erased.
        line.erase(0, line.rfind(':') + 1);
    } else if (line.rfind("Error: ", 0) == 0) {
        line.erase(0, 7);
    }
    while (!line.empty() && (line.back() == '.' || line.back() == ' ' || line.back() == '\n'))
        line.pop_back();
    return line;
}

void ConnectionErrors::logged(const std::string& line) {
    const std::string error = library_log_error(line);
    if (error.empty() || logged_.size() >= 4) return;
    if (std::find(logged_.begin(), logged_.end(), error) == logged_.end()) logged_.push_back(error);
}

std::string ConnectionErrors::failure(const LibraryError& error) const {
    // A TLS failure with nothing logged also goes this way and gets the library's general text.
    if (error.kind != LibraryError::Kind::Tls || logged_.empty()) {
        switch (error.kind) {
            case LibraryError::Kind::Errno: return std::strerror(error.saved_errno);
            case LibraryError::Kind::Resolve: return "the broker's name cannot be resolved";
            case LibraryError::Kind::Tls:
            case LibraryError::Kind::Other: break;
        }
        return error.text;
    }
    const char* const kName = "host name verification failed";
    // The comparison is exact: it relies on logged() having removed "Error: " and the full stop.
    if (std::find(logged_.begin(), logged_.end(), kName) != logged_.end())
        return std::string("TLS: ") + kName + ": the broker's certificate is not for " + host_;
    std::string text = "TLS:";
    for (std::size_t i = 0; i < logged_.size(); ++i) text += (i ? "; " : " ") + logged_[i];
    return text;
}

std::string cannot_make_client(int saved_errno) {
    return "cannot make a client: " + std::string(std::strerror(saved_errno));
}

std::string refused(const std::string& connack_text) {
    return "refused: " + connack_text;
}

std::string connection_closed() {
    return "the connection was closed";
}

std::string no_keepalive_answer() {
    return "no answer to keepalive";
}

std::string no_answer_within(unsigned keepalive_s) {
    return "no answer within " + std::to_string(keepalive_s) + " s";
}

std::optional<std::string> unreadable_tls_file(const TlsConfig& tls) {
    for (const auto& [key, file] :
         {std::pair<const char*, const std::string*>{"ca_file", &tls.ca_file},
          {"cert_file", &tls.cert_file},
          {"key_file", &tls.key_file}}) {
        // An empty path means the file is not configured and is skipped; the first unreadable one
        // ends the search.
        if (!file->empty() && access(file->c_str(), R_OK) != 0)
            return std::string("tls.") + key + " " + *file +
                   " cannot be read: " + std::strerror(errno);
    }
    return std::nullopt;
}

}  // namespace monitor
