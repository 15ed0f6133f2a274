// The line poller against a far end played by the test, in manual time.
#include <gtest/gtest.h>

#include "tests/monitor/line/line_rig.h"
#include "tests/support/mbap_frames.h"

namespace monitor_test {
namespace {

using monitor::LineState;
using monitor::Outcome;

std::vector<Outcome> outcomes(const std::vector<RoundSeen>& rounds) {
    std::vector<Outcome> out;
    for (const RoundSeen& r : rounds) out.push_back(r.outcome);
    return out;
}

// Every completed record holds the answers of one poll.
void expect_no_mixed_round(const std::vector<RoundSeen>& rounds) {
    for (const RoundSeen& r : rounds) {
        if (r.outcome != Outcome::Completed) continue;
        EXPECT_EQ(r.record.first[0], r.record.second) << "a completed round mixes two polls";
        EXPECT_EQ(r.record.first[1], r.record.second);
    }
}

// The host's controller kept what each completed round published and saved:
// one history row and the cache entry, both the record.
void expect_rows_of_each_completed_round(const std::vector<RoundSeen>& rounds) {
    for (const RoundSeen& r : rounds) {
        if (r.outcome != Outcome::Completed) continue;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&r.record);
        const monitor::Record record(bytes, bytes + sizeof r.record);
        ASSERT_EQ(r.rows.history.size(), 1U) << r.device;
        EXPECT_EQ(r.rows.history[0], record) << r.device;
        ASSERT_TRUE(r.rows.cache.has_value()) << r.device;
        EXPECT_EQ(r.rows.cache->type_id, 88);
        EXPECT_EQ(r.rows.cache->record, record) << r.device;
    }
}

std::size_t count(const std::vector<RoundSeen>& rounds, Outcome outcome) {
    return static_cast<std::size_t>(std::count_if(
        rounds.begin(), rounds.end(), [&](const RoundSeen& r) { return r.outcome == outcome; }));
}

// Starts the line and lets its first request leave (after the 4 ms quiet).
void first_request_left(LineRig& rig) {
    rig.poller().start();
    rig.run();
    rig.advance(5ms);
    ASSERT_EQ(rig.stream().written.size(), 1U);
}

TEST(LinePoller, PollsEachDeviceInTwoStepsAtItsInterval) {
    LineRig rig;
    rig.add_device("a", 1, 500);
    rig.add_device("b", 2, 500);
    rig.poller().start();
    FarEnd far;
    far.play(rig, 1200ms);

    ASSERT_EQ(rig.states.size(), 1U);
    EXPECT_EQ(rig.states[0].first, LineState::Up);
    // Rounds at 0, 500 and 1000 ms for each device, none broken.
    EXPECT_EQ(outcomes(rig.rounds), std::vector<Outcome>(6, Outcome::Completed));
    expect_no_mixed_round(rig.rounds);
    expect_rows_of_each_completed_round(rig.rounds);
    EXPECT_EQ(rig.stream().written[0],
              (Bytes{1, 3, 0, 0, 0, 2, 0xC4, 0x0B}));  // address 1, registers 0-1
    EXPECT_EQ(rig.poller().health().stray_bytes, 0U);
}

// A reply that comes 2 to 3 timeouts late would answer the next round's
// request. Whichever step it belongs to, no completed round may hold it, and
// its bytes are counted.
struct LateCase {
    const char* name;
    std::size_t late_request;  // 0: the first step of round 1; 1: its second step
};

class LateReply : public testing::TestWithParam<LateCase> {};

TEST_P(LateReply, NeverCompletesARoundAndIsCounted) {
    LineRig rig;  // timeout 100 ms
    TwoStepDevice& device = rig.add_device("genset", 1, 100);
    rig.poller().start();
    FarEnd far;
    far.delays[GetParam().late_request] = 250ms;
    far.play(rig, 1500ms);

    expect_no_mixed_round(rig.rounds);
    EXPECT_EQ(rig.rounds.front().outcome, Outcome::Timeout);
    EXPECT_GT(rig.poller().health().stray_bytes, 0U) << "late bytes went uncounted";
    EXPECT_GE(device.errors, 2U);  // the timeout, then the broken round
    // Polling recovers: most of the later rounds complete.
    EXPECT_GE(count(rig.rounds, Outcome::Completed), 5U);
    EXPECT_EQ(rig.rounds.back().outcome, Outcome::Completed);
}

INSTANTIATE_TEST_SUITE_P(Steps, LateReply,
                         testing::Values(LateCase{"first_step", 0}, LateCase{"second_step", 1}),
                         [](const testing::TestParamInfo<LateCase>& p) { return std::string(p.param.name); });

TEST(LinePoller, QuietGuardAfterTimeoutRestartsWithEveryByte) {
    LineRig rig;
    rig.add_device("genset", 1, 50);
    first_request_left(rig);
    rig.advance(110ms);  // no reply: timeout
    ASSERT_EQ(outcomes(rig.rounds), std::vector<Outcome>{Outcome::Timeout});

    // Noise every 60 ms keeps the line from ever being quiet for 100 ms.
    for (int i = 0; i < 5; ++i) {
        rig.advance(60ms);
        rig.stream().receive({0x55});
    }
    EXPECT_EQ(rig.stream().written.size(), 1U) << "asked while the line was not quiet";
    EXPECT_EQ(rig.poller().health().stray_bytes, 5U);
    rig.advance(101ms);
    EXPECT_EQ(rig.stream().written.size(), 2U);
}

TEST(LinePoller, BytesPastACompleteFrameBreakTheRound) {
    LineRig rig;
    TwoStepDevice& device = rig.add_device("genset", 1, 1000);
    rig.poller().start();
    rig.run();
    rig.advance(5ms);
    Bytes reply = reply_frame(1, {4, 4});
    reply.push_back(0x01);  // trailing noise in the same chunk
    rig.advance(20ms);
    rig.stream().receive(reply);
    rig.advance(50ms);

    EXPECT_EQ(rig.stream().written.size(), 1U) << "the round went on after stray bytes";
    EXPECT_EQ(outcomes(rig.rounds), std::vector<Outcome>{Outcome::LateReply});
    EXPECT_EQ(rig.poller().health().stray_bytes, 1U);
    EXPECT_EQ(device.errors, 1U);
}

// A reply that comes a character at a time, as a wire gives it, is read
// twice: its first chunk, then the rest in one chunk once the rest can have
// crossed the wire; the round goes on as with a reply in one piece.
TEST(LinePoller, AReplyInChunksIsReadInOneGoOnceItsRestIsDue) {
    LineRig rig;
    rig.add_device("genset", 1, 1000);
    first_request_left(rig);
    rig.advance(10ms);
    const Bytes reply = reply_frame(1, {4, 4});
    for (const unsigned char b : reply) {
        rig.stream().receive({b});
        rig.advance(1ms);  // a character takes 1.04 ms at 9600 baud
    }
    rig.advance(10ms);

    EXPECT_EQ(rig.stream().delivered,
              (std::vector<Bytes>{Bytes(reply.begin(), reply.begin() + 1),
                                  Bytes(reply.begin() + 1, reply.end())}));
    EXPECT_EQ(rig.stream().written.size(), 2U) << "the second step was not asked";
    EXPECT_EQ(rig.poller().health().stray_bytes, 0U);
}

// A reply that stops short is still ended by its deadline, not before, and
// the line is read again afterwards: bytes after it are counted as strays.
TEST(LinePoller, AReplyThatStopsShortTimesOutAtItsDeadline) {
    LineRig rig;  // timeout 100 ms
    rig.add_device("genset", 1, 1000);
    first_request_left(rig);  // its deadline is 8.3 ms + 100 ms on
    rig.advance(10ms);
    rig.stream().receive({1, 3});
    rig.advance(98ms);  // 0.3 ms before the deadline
    EXPECT_TRUE(rig.rounds.empty()) << "ended before its deadline";
    rig.advance(1ms);
    EXPECT_EQ(outcomes(rig.rounds), std::vector<Outcome>{Outcome::Timeout});

    rig.stream().receive({0x55});
    EXPECT_EQ(rig.poller().health().stray_bytes, 1U) << "the line was left unread";
}

TEST(LinePoller, PendingInputIsDrainedBeforeARequest) {
    LineRig rig;
    rig.add_device("genset", 1, 1000);
    rig.poller().start();
    rig.run();
    rig.stream().pending = 3;  // held by the system, not yet handed over
    rig.advance(50ms);
    EXPECT_TRUE(rig.stream().written.empty());
    rig.stream().pending = 0;
    rig.stream().receive({1, 2, 3});
    rig.advance(50ms);
    EXPECT_TRUE(rig.stream().written.empty()) << "the guard did not restart on the drained bytes";
    rig.advance(60ms);
    EXPECT_EQ(rig.stream().written.size(), 1U);
    EXPECT_EQ(rig.poller().health().stray_bytes, 3U);
}

TEST(LinePoller, OnAWireAReplyBeforeTheRequestLeftIsStale) {
    LineRig rig;
    rig.add_device("genset", 1, 1000);
    rig.poller().start();
    rig.run();
    rig.stream().wire = true;
    rig.advance(5ms);
    ASSERT_EQ(rig.stream().written.size(), 1U);
    rig.advance(2ms);  // 8 bytes take 8.3 ms at 9600 baud
    rig.stream().receive(reply_frame(1, {9, 9}));
    EXPECT_EQ(outcomes(rig.rounds), std::vector<Outcome>{Outcome::LateReply});
}

TEST(LinePoller, StalledWritesEndTheRoundThenTakeTheLineDown) {
    LineRig rig;
    TwoStepDevice& device = rig.add_device("genset", 1, 200);
    rig.opener().next_takes_writes = false;
    rig.poller().start();
    FarEnd far;
    far.play(rig, 1000ms);

    // Each request's deadline (on air + timeout) ends its round; the third
    // stall in a row closes the line.
    const std::vector<Outcome> stalls(3, Outcome::WriteStall);
    ASSERT_GE(rig.rounds.size(), 3U);
    const std::vector<Outcome> seen = outcomes(rig.rounds);
    EXPECT_EQ(std::vector<Outcome>(seen.begin(), seen.begin() + 3), stalls);
    EXPECT_EQ(device.errors, 3U);
    ASSERT_EQ(rig.states.size(), 2U);
    EXPECT_EQ(rig.states[1].first, LineState::Down);
    EXPECT_NE(rig.states[1].second.find("stalled"), std::string::npos);
    EXPECT_EQ(rig.poller().health().write_stalls, 3U);
}

TEST(LinePoller, ALineThatFailsIsReopenedWithDoublingDelaysAndReportedOnce) {
    LineRig rig;  // reopen after 1 s, doubling to 4 s
    rig.add_device("genset", 1, 500);
    rig.poller().start();
    FarEnd far;
    far.play(rig, 600ms);
    ASSERT_EQ(count(rig.rounds, Outcome::Completed), 2U);

    rig.opener().refuse = "no such device";
    rig.stream().fail("closed by the far end");
    EXPECT_EQ(rig.opener().opens, 1U);
    // Attempts at +1, +3, +7, +11, +15 s: four doublings capped at 4 s.
    far.play(rig, 15500ms);
    EXPECT_EQ(rig.opener().opens, 6U);
    ASSERT_EQ(rig.states.size(), 2U) << "one line per change, not per attempt";
    EXPECT_EQ(rig.states[1], std::make_pair(LineState::Down, std::string("closed by the far end")));

    rig.opener().refuse.clear();
    const std::size_t before = rig.rounds.size();
    far.play(rig, 4100ms);
    ASSERT_EQ(rig.states.size(), 3U);
    EXPECT_EQ(rig.states[2].first, LineState::Up);
    EXPECT_EQ(rig.poller().health().reopened, 1U);
    // Back up, the device starts over at the first step and completes.
    ASSERT_GT(rig.rounds.size(), before);
    EXPECT_EQ(rig.rounds[before].outcome, Outcome::Completed);
    EXPECT_EQ(rig.stream().written.front()[3], 0) << "the first request after reopening";
    expect_no_mixed_round(rig.rounds);
}

TEST(LinePoller, AThrowingDeviceIsDisabledAndTheOtherKeepsPolling) {
    LineRig rig;
    TwoStepDevice& bad = rig.add_device("bad", 1, 500);
    rig.add_device("good", 2, 500);
    rig.poller().start();
    FarEnd far;
    far.play(rig, 600ms);
    bad.throw_in_payload = true;
    far.play(rig, 1500ms);

    std::size_t good_completed = 0;
    std::size_t bad_after_fault = 0;
    bool faulted = false;
    for (const RoundSeen& r : rig.rounds) {
        if (r.device == "good" && r.outcome == Outcome::Completed) ++good_completed;
        if (r.device == "bad" && faulted) ++bad_after_fault;
        if (r.device == "bad" && r.outcome == Outcome::PluginFault) faulted = true;
    }
    EXPECT_TRUE(faulted);
    EXPECT_EQ(bad_after_fault, 0U) << "a disabled device was polled again";
    EXPECT_EQ(good_completed, 5U);  // 0, 500, ..., 2000 ms
}


monitor::LineConfig line_with_timeout(unsigned timeout_ms) {
    monitor::LineConfig line = LineRig::default_line();
    line.timeout_ms = timeout_ms;
    return line;
}

// The device's rounds: when each ended, from `from` on.
std::vector<monitor::HostClock::time_point> ends_of(const std::vector<RoundSeen>& rounds,
                                                    const std::string& device,
                                                    std::size_t from = 0) {
    std::vector<monitor::HostClock::time_point> out;
    for (std::size_t i = from; i < rounds.size(); ++i) {
        if (rounds[i].device == device) out.push_back(rounds[i].at);
    }
    return out;
}

std::size_t completed_of(const std::vector<RoundSeen>& rounds, const std::string& device,
                         std::size_t from = 0) {
    return static_cast<std::size_t>(std::count_if(
        rounds.begin() + static_cast<long>(from), rounds.end(),
        [&](const RoundSeen& r) { return r.device == device && r.outcome == Outcome::Completed; }));
}

long ms_between(monitor::HostClock::time_point a, monitor::HostClock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// A controller that never answers shares the line with one that does, both
// polled every second with a reply timeout of a second: after its first
// failed rounds the silent one is asked at a delay doubling from its poll
// interval to 60 s, and the live one keeps at least 90 % of its rounds.
TEST(LinePoller, ASilentNeighbourIsProbedAtADoublingDelayAndTheLiveOneKeepsItsPace) {
    LineRig rig(line_with_timeout(1000));
    rig.add_device("silent", 2, 1000);
    rig.add_device("live", 1, 1000);
    rig.poller().start();
    FarEnd far;
    far.silent = {2};
    far.play(rig, 200000ms);

    const auto silent = ends_of(rig.rounds, "silent");
    EXPECT_EQ(completed_of(rig.rounds, "silent"), 0U);
    // Three failed rounds at its interval, then probes 1, 2, 4, ... 60 s
    // apart, each ending a reply timeout after it started.
    const long delays[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    const std::size_t first = monitor::LinePoller::kUnansweredRounds - 1;
    ASSERT_EQ(silent.size(), first + 1 + std::size(delays));
    for (std::size_t i = 0; i < std::size(delays); ++i) {
        const long gap = ms_between(silent[first + i], silent[first + i + 1]);
        EXPECT_GE(gap, delays[i] + 1000) << "probe " << i + 1;
        EXPECT_LE(gap, delays[i] + 1000 + 50) << "probe " << i + 1;
    }
    // Each silent round costs the live device about one round.
    const std::size_t live = completed_of(rig.rounds, "live");
    EXPECT_GE(live, 200U * 9 / 10) << "the silent neighbour slowed the line";
    EXPECT_LE(live, 200U);
    EXPECT_EQ(live + silent.size(), 200U) << "one live round lost per silent round";
}

// A device that has answered before is asked at its interval until the app
// says it is in communication loss; then, while its rounds fail, at a
// doubling delay; from its first completed round at its interval again.
TEST(LinePoller, ADeviceInCommunicationLossIsProbedUntilItCompletesARound) {
    LineRig rig(line_with_timeout(1000));
    rig.add_device("a", 1, 1000);
    rig.add_device("b", 2, 1000);
    rig.poller().start();
    FarEnd far;
    far.play(rig, 3500ms);
    ASSERT_EQ(completed_of(rig.rounds, "b"), 4U);

    far.silent = {2};
    std::size_t from = rig.rounds.size();
    far.play(rig, 10000ms);
    // Not told: asked as often as the line allows (a timeout, then a quiet
    // timeout before the next request).
    EXPECT_GE(ends_of(rig.rounds, "b", from).size(), 4U);

    rig.poller().set_probing(rig.slot("b"), true);
    from = rig.rounds.size();
    far.play(rig, 40000ms);
    const auto probes = ends_of(rig.rounds, "b", from);
    ASSERT_EQ(probes.size(), 6U) << "the round due, then probes 1, 2, 4, 8 and 16 s apart";
    for (std::size_t i = 1; i < probes.size(); ++i) {
        EXPECT_GE(ms_between(probes[i - 1], probes[i]), (1000L << (i - 1)) + 1000) << i;
        EXPECT_LE(ms_between(probes[i - 1], probes[i]), (1000L << (i - 1)) + 1050) << i;
    }
    // The live device kept its pace meanwhile.
    EXPECT_GE(completed_of(rig.rounds, "a", from), 34U);

    // b answers again: the next probe completes and b is back at its interval.
    far.silent.clear();
    from = rig.rounds.size();
    far.play(rig, 40000ms);
    const auto back = ends_of(rig.rounds, "b", from);
    ASSERT_GE(back.size(), 5U);
    EXPECT_GE(ms_between(probes.back(), back[0]), 32000) << "the next probe, 32 s on";
    EXPECT_EQ(completed_of(rig.rounds, "b", from), back.size());
    for (std::size_t i = 1; i < back.size(); ++i) {
        EXPECT_GE(ms_between(back[i - 1], back[i]), 950) << i;
        EXPECT_LE(ms_between(back[i - 1], back[i]), 1050) << i;
    }

    // The app clears the loss; b goes silent again: asked at its interval
    // as before, until the app says otherwise.
    rig.poller().set_probing(rig.slot("b"), false);
    far.silent = {2};
    from = rig.rounds.size();
    far.play(rig, 10000ms);
    EXPECT_GE(ends_of(rig.rounds, "b", from).size(), 4U);
    expect_no_mixed_round(rig.rounds);
}

// A line that comes back polls every device at once, one being probed too.
TEST(LinePoller, AReopenedLinePollsAProbedDeviceAtOnce) {
    LineRig rig(line_with_timeout(1000));
    rig.add_device("b", 2, 1000);
    rig.poller().start();
    FarEnd far;
    far.silent = {2};
    far.play(rig, 30000ms);  // probed: the next probe is 16 s off
    const std::size_t before = rig.rounds.size();
    far.silent.clear();
    rig.stream().fail("closed by the far end");
    far.play(rig, 1200ms);  // reopened after 1 s
    ASSERT_GT(rig.rounds.size(), before);
    EXPECT_EQ(rig.rounds[before].outcome, Outcome::Completed);
    far.play(rig, 3000ms);
    EXPECT_EQ(completed_of(rig.rounds, "b", before), 4U) << "then at its interval";
}

// A Modbus TCP gateway: the devices' RTU requests go out in MBAP frames, and
// only the reply to the transaction on the line reaches them.
monitor::LineConfig modbus_tcp_line() {
    monitor::LineConfig line = LineRig::default_line();
    line.port = "modbus-tcp://gw";
    return line;
}

TEST(ModbusTcpLine, AReplyWithAnOldTransactionIdIsCountedAndNeverDelivered) {
    LineRig rig(modbus_tcp_line());
    rig.add_device("genset", 1, 1000);
    rig.poller().start();
    rig.run();
    rig.advance(5ms);  // the first request leaves
    ASSERT_EQ(rig.stream().written.size(), 1U);
    EXPECT_EQ(rig.stream().written[0], (Bytes{0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2}));
    rig.stream().receive(mbap_of_rtu(0, reply_frame(1, {5, 5})));
    rig.advance(20ms);  // the request's time on a serial wire, and the gap
    ASSERT_EQ(rig.stream().written.size(), 2U);
    EXPECT_EQ(rig.stream().written[1], (Bytes{0, 1, 0, 0, 0, 6, 1, 3, 0, 10, 0, 1}));

    // A stale copy of an earlier poll's second reply comes first, in one
    // chunk with the right one.
    Bytes both = mbap_of_rtu(0, reply_frame(1, {4}));
    const Bytes right = mbap_of_rtu(1, reply_frame(1, {5}));
    both.insert(both.end(), right.begin(), right.end());
    rig.stream().receive(both);
    rig.run();

    ASSERT_EQ(outcomes(rig.rounds), std::vector<Outcome>{Outcome::Completed});
    expect_no_mixed_round(rig.rounds);
    EXPECT_EQ(rig.poller().health().unmatched_replies, 1U);
    EXPECT_EQ(rig.poller().health().stray_bytes, 0U);
}

TEST(ModbusTcpLine, AReplyAfterItsTimeoutIsDroppedAndTheNextPollCompletes) {
    LineRig rig(modbus_tcp_line());
    rig.add_device("genset", 1, 200);
    rig.poller().start();
    rig.run();
    rig.advance(5ms);  // the first request leaves
    rig.advance(120ms);
    ASSERT_EQ(outcomes(rig.rounds), std::vector<Outcome>{Outcome::Timeout});
    rig.stream().receive(mbap_of_rtu(0, reply_frame(1, {7, 7})));
    EXPECT_EQ(rig.poller().health().unmatched_replies, 1U);
    EXPECT_EQ(rig.poller().health().stray_bytes, 0U) << "a framed late reply is not noise";

    rig.advance(150ms);  // the next poll, once the line has been quiet a timeout
    ASSERT_EQ(rig.stream().written.size(), 2U);
    EXPECT_EQ(rig.stream().written[1][1], 1) << "the next transaction id";
    rig.stream().receive(mbap_of_rtu(1, reply_frame(1, {8, 8})));
    rig.advance(20ms);
    rig.stream().receive(mbap_of_rtu(2, reply_frame(1, {8})));
    rig.run();
    ASSERT_EQ(rig.rounds.size(), 2U);
    EXPECT_EQ(rig.rounds[1].outcome, Outcome::Completed);
    EXPECT_EQ(rig.rounds[1].record.first[0], 8);
}

struct BadReplyCase {
    const char* name;
    Bytes reply;  // to the first request, transaction 0
    Outcome outcome;
};
// By name: GoogleTest would otherwise print the case's bytes, padding included.
void PrintTo(const BadReplyCase& c, std::ostream* os) { *os << c.name; }

class ModbusTcpBadReply : public testing::TestWithParam<BadReplyCase> {};

TEST_P(ModbusTcpBadReply, BreaksTheRoundAsOnASerialLine) {
    LineRig rig(modbus_tcp_line());
    TwoStepDevice& device = rig.add_device("genset", 1, 1000);
    rig.poller().start();
    rig.run();
    rig.advance(5ms);  // the first request leaves
    rig.stream().receive(GetParam().reply);
    rig.run();
    ASSERT_EQ(outcomes(rig.rounds), std::vector<Outcome>{GetParam().outcome});
    EXPECT_EQ(device.errors, 1U);
    EXPECT_EQ(rig.poller().health().unmatched_replies, 0U);
}

Bytes with_protocol_id_1(Bytes frame) {
    frame[3] = 1;
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ModbusTcpBadReply,
    testing::Values(BadReplyCase{"exception", mbap_of_rtu(0, with_crc({1, 0x83, 4})),
                                 Outcome::ExceptionReply},
                    BadReplyCase{"not_modbus", with_protocol_id_1(mbap_of_rtu(0, reply_frame(1, {5, 5}))),
                                 Outcome::FrameError}),
    [](const testing::TestParamInfo<BadReplyCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace monitor_test
