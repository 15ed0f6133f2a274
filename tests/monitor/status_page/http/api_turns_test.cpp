// The API's answers take turns on the event loop: what else became ready
// (a device's reply) runs between two answers, and between two slices of a
// long answer, never after all of them; an answer not whole within its time
// is given up for a 503 with Retry-After.
#include "monitor/status_page/http/api_turns.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <vector>

#include "monitor/base/host_clock.h"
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
    // "long" answers "L0", "L1", ... one slice a step, whole after kSlices;
    // "late" moves the host's clock past the answer's time at each slice.
    static constexpr int kSlices = 3;
    std::unique_ptr<ApiTurns> turns = std::make_unique<ApiTurns>(
        io, [this](const std::string& name, const std::map<std::string, std::string>&) {
            seen.push_back("built " + name);
            HttpAnswer answer{200, "application/json", name, {}, {}};
            if (name == "long" || name == "late") {
                answer.body.clear();
                answer.more = [this, name, slice = 0](HttpAnswer& a) mutable {
                    seen.push_back(name + " slice " + std::to_string(slice));
                    a.body += "L" + std::to_string(slice);
                    if (name == "late") HostClock::advance(kHttpAnswerTime);
                    return ++slice < kSlices;
                };
            }
            return answer;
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

TEST_F(ApiTurnsTest, ALongAnswerTakesATurnPerSliceAndOneOverItsTimeIsGivenUp) {
    HostClock::use_manual_time();
    ASSERT_TRUE(turns->ask(api_route("long"), record_done()));
    ASSERT_TRUE(turns->ask(api_route("short"), record_done()));
    boost::asio::post(io, [this] { seen.push_back("reply"); });
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"built long", "reply", "long slice 0", "long slice 1",
                                              "long slice 2", "done L0L1L2", "built short",
                                              "done short"}));

    // Past its time after its second slice: the third is spared and the
    // client told to come back; one asked later is served.
    seen.clear();
    io.restart();
    HttpResponse given_up;
    ASSERT_TRUE(turns->ask(api_route("late"), [&](HttpResponse r) { given_up = std::move(r); }));
    io.run();
    io.restart();
    ASSERT_TRUE(turns->ask(api_route("short"), record_done()));
    io.run();
    HostClock::use_real_time();
    EXPECT_EQ(seen, (std::vector<std::string>{"built late", "late slice 0", "late slice 1",
                                              "built short", "done short"}));
    EXPECT_EQ(given_up.result_int(), 503U);
    EXPECT_EQ(given_up[boost::beast::http::field::retry_after], "1");
}

}  // namespace
}  // namespace monitor
