/*
 * Hands each call to one shared HttpListener, made with the token, allowed hosts and answer
 * function. Address and port are only kept until start() binds them, and destruction closes the
 * listener as stop() does.
 */
#include "monitor/status_page/status_server.h"

#include "monitor/status_page/http/event_stream.h"
#include "monitor/status_page/http/http_listener.h"

namespace monitor {

StatusServer::StatusServer(boost::asio::io_context& io, const HttpConfig& config, Api api)
    : listen_(config.listen),
      port_(config.port),
      site_(std::make_shared<HttpListener>(io, config.token, config.allowed_hosts, std::move(api))) {}

StatusServer::~StatusServer() { stop(); }

void StatusServer::start() { site_->listen(listen_, port_); }

unsigned short StatusServer::port() const { return site_->port(); }

void StatusServer::stop() { site_->close(); }

bool StatusServer::watched() const { return site_->watched(); }

void StatusServer::push(const char* event, const std::string& json) {
    // The event text is built once and shared, not formatted again per watcher.
    site_->broadcast(std::make_shared<const std::string>(sse_event(event, json)));
}

}  // namespace monitor
