// The communication-loss watch in manual time: each case is a device's
// rounds and line events, by the millisecond, and the raises and clears
// that must go out, when and why. A device lost to the window has had a poll
// fail or go unanswered (Failed); one that only waits its turn has not.
#include "monitor/app/comm_loss_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/manual_loop.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;

enum class Event { Completed, Failed, LineDown, Disabled };

struct Step {
    unsigned at_ms;
    Event event;
};

struct Change {
    unsigned at_ms;
    bool raised;
    std::string reason;

    bool operator==(const Change& o) const {
        return at_ms == o.at_ms && raised == o.raised && reason == o.reason;
    }
};

std::ostream& operator<<(std::ostream& os, const Change& c) {
    return os << (c.raised ? "raise" : "clear") << " at " << c.at_ms << " ms (" << c.reason << ")";
}

struct Case {
    const char* name;
    unsigned poll_ms;
    unsigned comm_loss_ms;
    std::vector<Step> steps;
    unsigned until_ms;
    std::vector<Change> changes;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

// Rounds completing every `every` ms in [from, to).
std::vector<Step> rounds(unsigned from, unsigned to, unsigned every,
                         Event event = Event::Completed) {
    std::vector<Step> out;
    for (unsigned t = from; t < to; t += every) out.push_back({t, event});
    return out;
}

// The parts' steps in the order of their times.
std::vector<Step> join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const Step& a, const Step& b) { return a.at_ms < b.at_ms; });
    return out;
}

const std::string kWindow10 = "no round completed for 10 s";

const Case kCases[] = {
    // The window runs out; the raise waits one poll interval for a round.
    {"raised_one_poll_after_the_window",
     1000,
     10000,
     {{0, Event::Completed}, {500, Event::Failed}},
     20000,
     {{11000, true, kWindow10}}},
    {"window_counts_from_the_start",
     1000,
     10000,
     {{500, Event::Failed}},
     12000,
     {{11000, true, kWindow10}}},
    // Fifty devices on a line that holds a round of each every 5 s: each
    // waits its turn longer than its window, and none is lost for it.
    {"waiting_its_turn_past_the_window_is_not_lost",
     200,
     3000,
     rounds(0, 30000, 5000),
     30000,
     {}},
    // Once the window has run out, the first poll that fails is the sign:
    // raised one poll interval after it, naming the window.
    {"a_poll_failing_after_a_long_wait_raises",
     200,
     3000,
     {{0, Event::Completed}, {5000, Event::Failed}},
     8000,
     {{5200, true, "no round completed for 3 s"}}},
    // The periodic-fault flap: a round 2 ms after the window ran out.
    {"a_round_just_after_the_window_raises_nothing",
     1000,
     10000,
     join({{{0, Event::Completed}, {10002, Event::Completed}}, rounds(11002, 30000, 1000)}),
     30000,
     {}},
    // A noisy line: rounds fail in bursts, but one completes within every window.
    {"a_noisy_line_is_never_lost",
     250,
     10000,
     join({rounds(0, 60000, 250, Event::Failed), rounds(100, 60000, 9000)}),
     60000,
     {}},
    // Once raised: two completed rounds in a row clear it.
    {"cleared_by_two_completed_rounds_in_a_row",
     1000,
     10000,
     join({{{0, Event::Completed}, {500, Event::Failed}}, rounds(11500, 14000, 1000)}),
     20000,
     {{11000, true, kWindow10}, {12500, false, ""}}},
    {"a_broken_round_between_starts_the_count_again",
     1000,
     10000,
     {{0, Event::Completed},
      {500, Event::Failed},
      {11500, Event::Completed},
      {12500, Event::Failed},
      {13500, Event::Completed},
      {14500, Event::Completed}},
     20000,
     {{11000, true, kWindow10}, {14500, false, ""}}},
    // Rounds that complete at once after the raise clear it no sooner than
    // one poll interval after it.
    {"a_clear_comes_a_poll_interval_after_the_raise_at_the_soonest",
     1000,
     10000,
     {{0, Event::Completed},
      {500, Event::Failed},
      {11010, Event::Completed},
      {11020, Event::Completed},
      {11500, Event::Completed},
      {12020, Event::Completed}},
     20000,
     {{11000, true, kWindow10}, {12020, false, ""}}},
    // The line goes down: raised one poll interval later, naming it.
    {"line_down",
     1000,
     10000,
     {{0, Event::Completed}, {1000, Event::Completed}, {1500, Event::LineDown}},
     5000,
     {{2500, true, "line down"}}},
    {"a_line_back_within_a_poll_interval_raises_nothing",
     1000,
     10000,
     join({{{0, Event::Completed}, {1500, Event::LineDown}}, rounds(1900, 10000, 1000)}),
     10000,
     {}},
    // A second cause names itself but does not put the raise off.
    {"a_second_cause_keeps_the_raise_on_time",
     1000,
     10000,
     {{0, Event::Completed}, {500, Event::Failed}, {10500, Event::LineDown}},
     15000,
     {{11000, true, "line down"}}},
    // After a clear, a new cause waits a poll interval as any other: the
    // raise never follows the clear closer than that.
    {"raise_after_a_clear",
     500,
     4000,
     {{0, Event::Completed},
      {100, Event::Failed},
      {4600, Event::Completed},
      {5100, Event::Completed},
      {5101, Event::LineDown}},
     8000,
     {{4500, true, "no round completed for 4 s"}, {5100, false, ""}, {5601, true, "line down"}}},
    // The window running out again while raised breaks the count.
    {"a_window_without_rounds_while_raised_starts_the_count_again",
     1000,
     3000,
     {{0, Event::Completed},
      {100, Event::Failed},
      {4500, Event::Completed},
      {8000, Event::Completed},
      {9000, Event::Completed}},
     12000,
     {{4000, true, "no round completed for 3 s"}, {9000, false, ""}}},
    {"plugin_disabled_raises_for_good",
     1000,
     10000,
     join({{{0, Event::Completed}, {500, Event::Disabled}}}),
     30000,
     {{1500, true, "plug-in disabled"}}},
};

class CommLossWatchCase : public testing::TestWithParam<Case> {
protected:
    void SetUp() override { HostClock::use_manual_time(); }
    void TearDown() override { HostClock::use_real_time(); }
};

TEST_P(CommLossWatchCase, RaisesAndClearsOnlyWhenTheDeviceReallyIsLostAndFound) {
    const Case& c = GetParam();
    boost::asio::io_context io;
    DeviceConfig config;
    config.name = "genset";
    config.poll_ms = c.poll_ms;
    config.comm_loss_ms = c.comm_loss_ms;
    DeviceSlot slot(io, config, "test.so");

    const auto start = HostClock::now();
    const auto elapsed = [&] {
        return static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::milliseconds>(HostClock::now() - start)
                .count());
    };
    std::vector<Change> changes;
    unsigned completed_checks = 0;
    CommLossWatch watch([&](DeviceSlot&, bool lost, const std::string& reason,
                            const std::optional<SignalChange>& change) {
        EXPECT_EQ(slot.watch.lost, lost);
        if (!change) return;
        EXPECT_EQ(change->raised, lost);
        EXPECT_EQ(change->key, "host.comm_lost");
        changes.push_back({elapsed(), lost, reason});
    });
    watch.arm(slot);
    std::size_t next = 0;
    for (unsigned t = 0; t <= c.until_ms; ++t) {
        for (; next < c.steps.size() && c.steps[next].at_ms == t; ++next) {
            switch (c.steps[next].event) {
                case Event::Completed:
                    ++completed_checks;
                    watch.round_ended(slot, Outcome::Completed);
                    break;
                case Event::Failed: watch.round_ended(slot, Outcome::Timeout); break;
                case Event::LineDown: watch.lost(slot, "line down"); break;
                case Event::Disabled:
                    slot.disabled = true;
                    watch.disabled(slot);
                    break;
            }
        }
        monitor_test::run_due(io);
        HostClock::advance(1ms);
        monitor_test::run_due(io);
    }
    watch.stop(slot);
    ASSERT_EQ(next, c.steps.size()) << "steps out of order";
    EXPECT_EQ(changes, c.changes);

    // Whatever the case: raises and clears alternate, a poll interval apart at least.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].raised, i % 2 == 0) << changes[i];
        if (i > 0) {
            EXPECT_GE(changes[i].at_ms - changes[i - 1].at_ms, c.poll_ms) << changes[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommLossWatchCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.name);
                         });

// Every completed round is told, raised or not: the upstream link sends the
// device's state from the first one.
TEST(CommLossWatch, EveryCompletedRoundIsTold) {
    HostClock::use_manual_time();
    boost::asio::io_context io;
    DeviceConfig config;
    config.poll_ms = 1000;
    config.comm_loss_ms = 3000;
    DeviceSlot slot(io, config, "test.so");
    std::vector<bool> told;
    CommLossWatch watch([&](DeviceSlot&, bool lost, const std::string&,
                            const std::optional<SignalChange>&) { told.push_back(lost); });
    watch.arm(slot);
    watch.round_ended(slot, Outcome::Completed);
    watch.round_ended(slot, Outcome::Timeout);
    HostClock::advance(3000ms);
    monitor_test::run_due(io);  // the window ran out
    HostClock::advance(1000ms);
    monitor_test::run_due(io);  // no round came within a poll interval: raised
    watch.round_ended(slot, Outcome::Completed);
    HostClock::advance(1000ms);
    watch.round_ended(slot, Outcome::Completed);
    watch.stop(slot);
    HostClock::use_real_time();
    EXPECT_EQ(told, (std::vector<bool>{false, true, true, false}));
}

}  // namespace
}  // namespace monitor
