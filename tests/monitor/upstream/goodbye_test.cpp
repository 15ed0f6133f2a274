// The goodbye's order with steps and a clock of the test's: the outbox's
// last windows as the broker acknowledges them, "offline", the clean
// disconnect; "offline" even where the time ran out, and over a fresh
// connection where the last one failed; nothing where no broker answers.
#include "monitor/upstream/goodbye.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace monitor {
namespace {

using std::chrono::milliseconds;
using Exchange = GoodbyeSteps::Exchange;

// Each send_waiting() hands a message over (true: the last); each exchange
// that progresses brings every acknowledgement and takes `cost` of the wait,
// as does a reconnect (which succeeds as `reconnects` says and leaves
// nothing in flight).
class ScriptedSteps : public GoodbyeSteps {
public:
    ScriptedSteps(std::vector<bool> sends, std::vector<Exchange> exchanges, milliseconds cost,
                  bool reconnects)
        : sends_(std::move(sends)),
          exchanges_(std::move(exchanges)),
          cost_(cost),
          reconnects_(reconnects) {}

    bool send_waiting() override {
        const bool all = sends_.at(std::min(sent_++, sends_.size() - 1));
        ++unacknowledged_;
        log_ += all ? "all " : "more ";
        return all;
    }
    void send_offline() override {
        ++unacknowledged_;
        log_ += "offline ";
    }
    bool all_acknowledged() const override { return unacknowledged_ == 0; }
    Exchange exchange(milliseconds wait) override {
        log_ += "exchange(" + std::to_string(wait.count()) + ") ";
        now_ += std::min(cost_, wait);
        const Exchange result = exchanges_.at(std::min(exchanged_++, exchanges_.size() - 1));
        if (result == Exchange::Progressed) unacknowledged_ = 0;
        return result;
    }
    void disconnect(milliseconds wait) override {
        log_ += "disconnect(" + std::to_string(wait.count()) + ")";
    }
    bool reconnect(milliseconds wait) override {
        log_ += "reconnect(" + std::to_string(wait.count()) + ") ";
        now_ += std::min(cost_, wait);
        unacknowledged_ = 0;
        return reconnects_;
    }

    std::chrono::steady_clock::time_point now() const { return now_; }
    std::string log() const { return log_; }

private:
    std::vector<bool> sends_;
    std::vector<Exchange> exchanges_;
    milliseconds cost_;
    bool reconnects_;
    std::size_t sent_ = 0;
    std::size_t exchanged_ = 0;
    int unacknowledged_ = 0;
    std::chrono::steady_clock::time_point now_{};
    std::string log_;
};

struct Case {
    const char* name;
    std::vector<bool> sends;
    std::vector<Exchange> exchanges;
    milliseconds cost;
    std::string log;
    bool reconnects = true;
};

const Case kCases[] = {
    {"OneWindowThenOfflineThenDisconnect",
     {true},
     {Exchange::Progressed},
     milliseconds(10),
     "all offline exchange(1000) disconnect(990)"},
    {"AWindowAtATimeAsTheBrokerAcknowledges",
     {false, false, true},
     {Exchange::Progressed},
     milliseconds(10),
     "more exchange(1000) more exchange(990) all offline exchange(980) disconnect(970)"},
    {"ABrokerThatStaysSilentStillGetsOffline",
     {false},
     {Exchange::TimedOut},
     milliseconds(5000),
     "more exchange(1000) offline disconnect(0)"},
    {"TheSecondRunsOutWhileWindowsGo",
     {false},
     {Exchange::Progressed},
     milliseconds(600),
     "more exchange(1000) more exchange(400) more offline disconnect(0)"},
    {"AConnectionThatFailsGetsOfflineOverAFreshOne",
     {false},
     {Exchange::Failed, Exchange::Progressed},
     milliseconds(10),
     "more exchange(1000) reconnect(990) offline exchange(980) disconnect(970)"},
    {"OfflineLostWithTheFailedConnectionIsSaidAgain",
     {true},
     {Exchange::Failed, Exchange::Progressed},
     milliseconds(10),
     "all offline exchange(1000) reconnect(990) offline exchange(980) disconnect(970)"},
    {"AFreshConnectionThatFailsTooIsNotTriedAgain",
     {false},
     {Exchange::Failed, Exchange::Failed},
     milliseconds(10),
     "more exchange(1000) reconnect(990) offline exchange(980) disconnect(970)"},
    {"NoBrokerToReconnectToLeavesItToTheWill",
     {false},
     {Exchange::Failed},
     milliseconds(10),
     "more exchange(1000) reconnect(990) ",
     false},
    {"OfflineAcknowledgedLast",
     {true},
     {Exchange::TimedOut},
     milliseconds(1000),
     "all offline exchange(1000) disconnect(0)"},
};

// Named in test lists and failures by its name.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class UpstreamGoodbye : public testing::TestWithParam<Case> {};

TEST_P(UpstreamGoodbye, Orders) {
    const Case& c = GetParam();
    ScriptedSteps steps(c.sends, c.exchanges, c.cost, c.reconnects);
    say_goodbye(steps, milliseconds(1000), [&steps] { return steps.now(); });
    EXPECT_EQ(steps.log(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpstreamGoodbye, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace monitor
