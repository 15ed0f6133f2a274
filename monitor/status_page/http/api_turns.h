#pragma once

#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "monitor/status_page/http/http_answer.h"
#include "monitor/status_page/http/http_response.h"
#include "monitor/status_page/http/http_route.h"

namespace monitor {

// The host's API answers, built one per turn of the event loop in the order
// asked. Between two answers the loop handles whatever else is ready (a
// device's reply above all), so however many heavy requests come at once
// each step of a poll waits for one answer at most, never for all of them.
class ApiTurns {
public:
    using Done = std::function<void(HttpResponse)>;

    ApiTurns(boost::asio::io_context& io, HttpApi api);

    // Queues an API route; `done` gets its answer in a later turn. False,
    // with nothing queued, when kHttpApiQueue wait already.
    bool ask(HttpRoute route, Done done);
    // Drops what waits (on stop); their `done` is never called.
    void clear() { waiting_.clear(); }

    const HttpApi& api() const { return api_; }

private:
    void next_turn();

    boost::asio::io_context& io_;
    HttpApi api_;
    std::deque<std::pair<HttpRoute, Done>> waiting_;
    bool turn_posted_ = false;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace monitor
