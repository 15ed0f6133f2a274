#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "monitor/config/host_config.h"
#include "monitor/status_page/http/http_answer.h"

namespace monitor {

class HttpListener;

// The status page: its embedded files, the host's JSON answers under /api/,
// and server-sent events on /api/events, served read-only on the host's
// event loop (no thread of its own). Bounds in monitor/status_page/http/http_limits.h.
class StatusServer {
public:
    // api: answers GET /api/<name>?query (not /api/events), called on the event loop thread.
    using Api = HttpApi;

    StatusServer(boost::asio::io_context& io, const HttpConfig& config, Api api);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds; throws std::runtime_error with a clear message if it cannot. Prints nothing.
    void start();
    unsigned short port() const;
    // Closes the listening socket and every connection.
    void stop();
    // At least one /api/events client is connected: only then is an event worth building.
    bool watched() const;
    // One server-sent event to every watcher.
    void push(const char* event, const std::string& json);

private:
    std::string listen_;
    unsigned port_;
    std::shared_ptr<HttpListener> site_;
};

}  // namespace monitor
