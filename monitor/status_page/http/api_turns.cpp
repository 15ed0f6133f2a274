#include "monitor/status_page/http/api_turns.h"

#include <boost/asio/post.hpp>

#include "monitor/status_page/http/http_limits.h"

namespace monitor {

ApiTurns::ApiTurns(boost::asio::io_context& io, HttpApi api) : io_(io), api_(std::move(api)) {}

bool ApiTurns::ask(HttpRoute route, Done done) {
    if (waiting_.size() >= kHttpApiQueue) return false;
    waiting_.emplace_back(std::move(route), std::move(done));
    next_turn();
    return true;
}

// A posted handler runs after the I/O already ready, so each answer takes a
// turn of its own.
void ApiTurns::next_turn() {
    if (turn_posted_ || waiting_.empty()) return;
    turn_posted_ = true;
    // The queue may be gone (the server with it) before its turn comes.
    boost::asio::post(io_, [this, alive = std::weak_ptr<const bool>(alive_)] {
        if (alive.expired()) return;
        turn_posted_ = false;
        if (waiting_.empty()) return;
        auto [route, done] = std::move(waiting_.front());
        waiting_.pop_front();
        done(answer_route(route, api_));
        next_turn();
    });
}

}  // namespace monitor
