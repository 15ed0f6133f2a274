#include "monitor/status_page/status_front.h"

#include <boost/asio/ip/address.hpp>

#include "monitor/status_page/http/http_route.h"

namespace monitor {

StatusFront::StatusFront(boost::asio::io_context& io, const HttpConfig& config,
                         std::list<DeviceSlot>& slots, RoundStore& store, PluginSet& plugins,
                         const std::string& database, const std::string& site)
    : config_(config),
      api_(slots, store, plugins, database),
      metrics_(slots, store, api_, site),
      server_(io, config,
              [this](const std::string& name, const std::map<std::string, std::string>& query) {
                  // A state (also a watcher's opening) carries the host as it
                  // is now: the next host event goes out whatever it holds.
                  if (name == "state") last_host_.clear();
                  return name == kMetricsPath ? metrics_.answer() : api_.answer(name, query);
              }) {}

void StatusFront::start(const MessageSink& say) {
    server_.start();
    const boost::asio::ip::address address = boost::asio::ip::make_address(config_.listen);
    const std::string host = address.is_v6() ? "[" + config_.listen + "]" : config_.listen;
    const std::string address_text =
        "http://" + host + ":" + std::to_string(server_.port()) + "/";
    // Without the token the page loads but every answer is refused: say how to open it.
    if (config_.token.empty())
        say("status page on " + address_text);
    else
        say("status page on " + address_text +
            "?token=TOKEN (TOKEN: the text of \"http.token_file\")");
    if (!address.is_loopback() && config_.token.empty())
        say("the status page on " + config_.listen +
            " is open to everyone on that network: give \"http.token_file\" to ask for a token");
}

void StatusFront::device_changed(const DeviceSlot& slot) {
    if (!server_.watched()) return;
    server_.push("device", api_.device(slot));
    push_host();
}

void StatusFront::link_changed(const std::string& broker, const char* state,
                               const std::string& reason) {
    api_.link_changed(broker, state, reason);
    if (server_.watched()) push_host();
}

void StatusFront::push_host() {
    std::string host = api_.host();
    if (host == last_host_) return;  // every watcher has it already
    server_.push("host", host);
    last_host_ = std::move(host);
}

}  // namespace monitor
