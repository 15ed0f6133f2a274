#include "monitor/status_page/http/api_turns.h"

#include <boost/asio/post.hpp>

#include "monitor/status_page/http/http_limits.h"

namespace monitor {

ApiTurns::ApiTurns(boost::asio::io_context& io, HttpApi api) : io_(io), api_(std::move(api)) {}

bool ApiTurns::ask(HttpRoute route, Done done) {
    if (waiting_.size() >= kHttpApiQueue) return false;
    waiting_.push_back({std::move(route), std::move(done), HostClock::now(), {}, false});
    next_turn();
    return true;
}

// A posted handler runs after the I/O already ready, so each step takes a
// turn of its own.
void ApiTurns::next_turn() {
    if (turn_posted_ || waiting_.empty()) return;
    turn_posted_ = true;
    // The queue may be gone (the server with it) before its turn comes.
    boost::asio::post(io_, [this, alive = std::weak_ptr<const bool>(alive_)] {
        if (alive.expired()) return;
        turn_posted_ = false;
        if (waiting_.empty()) return;
        step(waiting_.front());
        next_turn();
    });
}

// The first step asks the API; each later one builds a slice. An answer over
// its time is dropped for a 503, the slices it would still cost spared.
void ApiTurns::step(Asked& front) {
    bool whole = true;
    if (HostClock::now() - front.asked > kHttpAnswerTime) {
        front.answer = {};
        Done done = std::move(front.done);
        waiting_.pop_front();
        return done(error_response(503, "busy, ask again in a moment"));
    }
    if (!front.begun) {
        front.begun = true;
        front.answer = call_api(api_, front.route.api_name, front.route.query);
        whole = !front.answer.more;
    } else {
        whole = !continue_api(front.answer);
    }
    if (!whole) return;
    HttpResponse response = api_response(front.answer);
    Done done = std::move(front.done);
    waiting_.pop_front();
    done(std::move(response));
}

}  // namespace monitor
