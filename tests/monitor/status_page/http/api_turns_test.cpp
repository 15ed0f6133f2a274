// The API's answers take turns on the event loop: what else became ready
// (a device's reply) runs between two answers, never after all of them.
#include "monitor/status_page/http/api_turns.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <vector>

#include "monitor/status_page/http/http_limits.h"

namespace monitor {
namespace {

HttpRoute api_route(const std::string& name) {
    HttpRoute route;
    route.kind = HttpRoute::Kind::Api;
    route.api_name = name;
    return route;
}

class ApiTurnsTest : public ::testing::Test {
protected:
    ApiTurns::Done record_done() {
        return [this](HttpResponse answer) { seen.push_back("done " + answer.body()); };
    }

    boost::asio::io_context io;
    std::vector<std::string> seen;
    std::unique_ptr<ApiTurns> turns = std::make_unique<ApiTurns>(
        io, [this](const std::string& name, const std::map<std::string, std::string>&) {
            seen.push_back("built " + name);
            return HttpAnswer{200, "application/json", name, {}};
        });
};

TEST_F(ApiTurnsTest, AnswersOnePerTurnInOrderAndRefusesPastTheQueue) {
    for (std::size_t i = 0; i < kHttpApiQueue; ++i)
        ASSERT_TRUE(turns->ask(api_route("h" + std::to_string(i)), record_done()));
    EXPECT_FALSE(turns->ask(api_route("over"), record_done())) << "past the queue";
    EXPECT_TRUE(seen.empty()) << "nothing is built while asked";
    boost::asio::post(io, [this] { seen.push_back("reply"); });
    io.run();

    std::vector<std::string> expected{"built h0", "done h0", "reply"};
    for (std::size_t i = 1; i < kHttpApiQueue; ++i) {
        expected.push_back("built h" + std::to_string(i));
        expected.push_back("done h" + std::to_string(i));
    }
    EXPECT_EQ(seen, expected);

    seen.clear();
    io.restart();
    EXPECT_TRUE(turns->ask(api_route("again"), record_done())) << "room once answered";
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"built again", "done again"}));
}

TEST_F(ApiTurnsTest, WhatWaitsWhenStoppedIsNeverAnswered) {
    ASSERT_TRUE(turns->ask(api_route("a"), record_done()));
    ASSERT_TRUE(turns->ask(api_route("b"), record_done()));
    turns->clear();
    io.run();
    EXPECT_TRUE(seen.empty());

    // A turn already posted when the queue goes away finds nothing.
    io.restart();
    ASSERT_TRUE(turns->ask(api_route("c"), record_done()));
    turns.reset();
    io.run();
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace monitor
