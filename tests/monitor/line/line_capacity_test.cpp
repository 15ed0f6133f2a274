// What a line can carry, measured by its poller in manual time: each row is
// a line with some two-step devices at one speed and poll interval, a far end
// answering every request, and whether the line is told oversubscribed, with
// the interval it can hold.
//
// A two-step round is two requests of 8 bytes and replies of 9 and 7, each
// frame after a silence: at 9600 8N1 (1041 us a character, 3643 us of
// silence) 47.884 ms on the wire. At 115200 (86 us, silence 1.75 ms) the
// wire is 9.8 ms and what the round holds the line counts instead when the
// far end is slower than that.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "tests/monitor/line/line_rig.h"

namespace monitor_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct CapacityCase {
    const char* name;
    unsigned devices;
    unsigned baud;
    unsigned poll_ms;
    milliseconds reply_after;  // the far end's answer to each request
    bool oversubscribed;
    unsigned holdable_ms;  // rounded up to a tenth of a second
};

std::ostream& operator<<(std::ostream& os, const CapacityCase& c) {
    return os << c.name;
}

const CapacityCase kCases[] = {
    {"one_device_keeps_its_interval", 1, 9600, 500, 2ms, false, 500},
    // 10 x 47.9 ms in 500 ms: close, but it keeps up.
    {"ten_devices_fill_most_of_the_interval", 10, 9600, 500, 2ms, false, 500},
    // 20 x 47.9 ms = 958 ms of rounds asked every 500 ms.
    {"twenty_devices_at_9600_need_a_second", 20, 9600, 500, 2ms, true, 1000},
    // The same devices on a faster line: 20 x about 10 ms.
    {"twenty_devices_at_115200_keep_up", 20, 115200, 500, 2ms, false, 500},
    // 50 x 47.9 ms = 2394 ms asked every 200 ms.
    {"fifty_devices_at_200_ms", 50, 9600, 200, 2ms, true, 2400},
    // The wire is short, but each round holds the line two 60 ms replies
    // long (about 125 ms): five of them take over 600 ms.
    {"a_slow_far_end_counts_what_the_round_held", 5, 115200, 500, 60ms, true, 700},
};

class LineCapacityCase : public testing::TestWithParam<CapacityCase> {};

TEST_P(LineCapacityCase, TheLineTellsOnceWhatIntervalItCanHold) {
    const CapacityCase& c = GetParam();
    LineRig rig(LineRig::default_line(), monitor::SerialFormat{c.baud, 1});
    for (unsigned i = 1; i <= c.devices; ++i)
        rig.add_device("d" + std::to_string(i), static_cast<unsigned char>(i), c.poll_ms);
    unsigned told = 0;
    rig.poller().on_overload([&](const monitor::LinePoller& line) {
        EXPECT_EQ(&line, &rig.poller());
        ++told;
    });
    const monitor::LineCapacity& capacity = rig.poller().capacity();
    EXPECT_FALSE(capacity.known()) << "nothing measured before the first round";
    EXPECT_FALSE(capacity.oversubscribed());

    rig.poller().start();
    FarEnd far;
    far.normal = c.reply_after;
    // Three rounds of every device, however long the line needs for them.
    far.play(rig, milliseconds(3 * std::max(c.poll_ms, c.holdable_ms) + 200));

    for (unsigned i = 1; i <= c.devices; ++i) {
        const std::string name = "d" + std::to_string(i);
        EXPECT_GE(std::count_if(rig.rounds.begin(), rig.rounds.end(),
                                [&](const RoundSeen& r) {
                                    return r.device == name &&
                                           r.outcome == monitor::Outcome::Completed;
                                }),
                  2)
            << name << " did not keep its turn";
    }
    EXPECT_TRUE(capacity.known());
    EXPECT_EQ(capacity.asked(), milliseconds(c.poll_ms));
    EXPECT_EQ(capacity.oversubscribed(), c.oversubscribed);
    EXPECT_EQ(capacity.holdable(), milliseconds(c.holdable_ms));
    EXPECT_EQ(told, c.oversubscribed ? 1U : 0U) << "told once per line, or never";
}

INSTANTIATE_TEST_SUITE_P(Rows, LineCapacityCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CapacityCase>& p) {
                             return std::string(p.param.name);
                         });

// The first completed round stands for the devices not yet measured: an
// oversubscribed line is told at its first round, not after a whole cycle.
TEST(LineCapacity, AnOverloadIsToldAtTheFirstCompletedRound) {
    LineRig rig;
    for (unsigned i = 1; i <= 50; ++i)
        rig.add_device("d" + std::to_string(i), static_cast<unsigned char>(i), 200);
    unsigned told = 0;
    rig.poller().on_overload([&](const monitor::LinePoller&) { ++told; });
    rig.poller().start();
    FarEnd far;
    far.normal = 2ms;
    for (unsigned ms = 0; ms < 1000 && rig.rounds.empty(); ++ms) far.play(rig, 1ms);
    ASSERT_EQ(rig.rounds.size(), 1U);
    EXPECT_EQ(rig.rounds[0].outcome, monitor::Outcome::Completed);
    EXPECT_EQ(told, 1U);
    EXPECT_EQ(rig.poller().capacity().holdable(), 2400ms);
    EXPECT_EQ(rig.poller().capacity().round_cost(), std::chrono::microseconds(47884));
}

}  // namespace
}  // namespace monitor_test
