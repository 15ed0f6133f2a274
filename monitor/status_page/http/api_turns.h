#pragma once

#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>

#include "monitor/base/host_clock.h"
#include "monitor/status_page/http/http_answer.h"
#include "monitor/status_page/http/http_response.h"
#include "monitor/status_page/http/http_route.h"

namespace monitor {

// The host's API answers, built a step per turn of the event loop in the
// order asked: a short answer is one step, a long one (a week of history)
// one step per slice of it (HttpAnswer::more). Between two steps the loop
// handles whatever else is ready (a device's reply above all), so however
// many heavy requests come at once each step of a poll waits for one slice
// at most. An answer not whole within kHttpAnswerTime of its asking is
// given up: 503 with Retry-After.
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
    struct Asked {
        HttpRoute route;
        Done done;
        HostClock::time_point asked;
        HttpAnswer answer;
        bool begun = false;
    };

    void next_turn();
    void step(Asked& front);

    boost::asio::io_context& io_;
    HttpApi api_;
    std::deque<Asked> waiting_;
    bool turn_posted_ = false;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace monitor
