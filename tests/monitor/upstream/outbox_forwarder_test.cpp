// The outbox forwarding protocol without a broker: an outbox in memory that
// behaves as the store does (acknowledged messages passed over until the
// next commit, rounds in memory committed by commit_now, acknowledgements
// lost at a crash), a client that numbers messages as libmosquitto does
// (from 1 on each fresh client), and one table row per situation: each
// step, and what it shows.
#include "monitor/upstream/outbox_forwarder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace monitor {
namespace {

// The store's outbox, in memory.
class MemoryOutbox : public UpstreamOutbox {
public:
    // Messages committed now.
    void add(int n) {
        for (int i = 0; i < n; ++i) {
            rows_.push_back(make_row());
            written_ = rows_.back().id;
        }
    }
    // Rounds still in memory: the next commit writes their messages.
    void hold(int n) {
        for (int i = 0; i < n; ++i) held_.push_back(make_row());
    }
    // The store's commit timer: acknowledged messages leave.
    void commit_acknowledged() {
        rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                                   [this](const OutboxRow& row) { return pending(row.id); }),
                    rows_.end());
        pending_.clear();
    }
    // A host that dies: what was acknowledged since the last commit is not
    // in the file.
    void crash() { pending_.clear(); }

    // Every acknowledgement the store was given, in order.
    const std::vector<std::int64_t>& acknowledged() const { return log_; }
    std::size_t commits() const { return commits_; }

    void commit_now() override {
        ++commits_;
        for (const OutboxRow& row : held_) {
            rows_.push_back(row);
            written_ = row.id;
        }
        held_.clear();
        commit_acknowledged();
    }
    void acknowledge(std::int64_t id) override {
        pending_.push_back(id);
        log_.push_back(id);
    }
    std::vector<OutboxRow> outbox_after(std::int64_t id, std::size_t count) override {
        std::vector<OutboxRow> out;
        for (const OutboxRow& row : rows_) {
            if (out.size() == count) break;
            if (row.id > id && !pending(row.id)) out.push_back(row);
        }
        return out;
    }
    OutboxStatus outbox_status() override {
        OutboxStatus status;
        status.size = rows_.size() - pending_.size();
        status.newest_id = written_;
        return status;
    }
    std::uint64_t outbox_dropped() const override { return 0; }
    std::vector<LastRecord> last_records() override { return {}; }

private:
    OutboxRow make_row() {
        OutboxRow row;
        row.id = ++next_id_;
        row.data_id = 101;
        row.seq = static_cast<std::uint32_t>(row.id);
        row.type_id = 5076;
        return row;
    }
    bool pending(std::int64_t id) const {
        return std::find(pending_.begin(), pending_.end(), id) != pending_.end();
    }

    std::vector<OutboxRow> rows_;
    std::vector<OutboxRow> held_;
    std::vector<std::int64_t> pending_;
    std::vector<std::int64_t> log_;
    std::int64_t next_id_ = 0;
    std::int64_t written_ = 0;  // the newest message committed, ever
    std::size_t commits_ = 0;
};

struct Step {
    enum class Op {
        Commit,        // `n` messages committed
        Hold,          // `n` rounds in memory, committed by the next commit_now
        Connect,       // the broker accepted a connection (a fresh client)
        Pump,          // shows "ID[r][!] ... [all]|[more]": r replayed, ! refused
        Ack,           // the broker acknowledged message id `n`; shows the outbox id or "-"
        Own,           // one of the link's own messages went out
        FailNext,      // the client refuses the next message
        Disconnect,    // the connection dropped
        CommitAcks,    // the store's commit timer
        Restart,       // a clean stop (the store commits) and a start: a new forwarder
        Crash,         // the host died: uncommitted acknowledgements are lost; a new forwarder
        InFlight,      // shows "N outbox, settled|unsettled"
        Acknowledged,  // shows every id the store was told of, in order
    };
    Step(Op op_, int n_ = 0, std::string shows_ = {}) : op(op_), n(n_), shows(std::move(shows_)) {}

    Op op;
    int n;
    std::string shows;
};

Step commit(int n) {
    return {Step::Op::Commit, n};
}
Step hold(int n) {
    return {Step::Op::Hold, n};
}
Step connect() {
    return {Step::Op::Connect};
}
Step pump(std::string shows) {
    return {Step::Op::Pump, 0, std::move(shows)};
}
Step ack(int mid, std::string shows) {
    return {Step::Op::Ack, mid, std::move(shows)};
}
Step own() {
    return {Step::Op::Own};
}
Step fail_next() {
    return {Step::Op::FailNext};
}
Step disconnect() {
    return {Step::Op::Disconnect};
}
Step commit_acks() {
    return {Step::Op::CommitAcks};
}
Step restart() {
    return {Step::Op::Restart};
}
Step crash() {
    return {Step::Op::Crash};
}
Step in_flight(std::string shows) {
    return {Step::Op::InFlight, 0, std::move(shows)};
}
Step acknowledged(std::string shows) {
    return {Step::Op::Acknowledged, 0, std::move(shows)};
}

// "1r 2r ... Nr" from `first` to `last`.
std::string ids(int first, int last, const char* flag) {
    std::string out;
    for (int id = first; id <= last; ++id)
        out += (out.empty() ? "" : " ") + std::to_string(id) + flag;
    return out;
}

struct Case {
    const char* name;
    std::size_t window;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"InOrder",
     3,
     {connect(), commit(2), pump("1 2 [all]"), ack(1, "1"), ack(2, "2"), commit(1), pump("3 [all]"),
      ack(3, "3"), in_flight("0 outbox, settled"), acknowledged("1 2 3")}},
    {"WaitingAtConnectGoesReplayedLaterOnesNot",
     5,
     {commit(2), connect(), commit(2), pump("1r 2r 3 4 [all]")}},
    {"RoundsInMemoryAtConnectAreCommittedAndReplayed",
     5,
     {commit(1), hold(2), connect(), pump("1r 2r 3r [all]")}},
    {"NothingGoesBeforeTheConnection",
     3,
     {commit(2), pump("[more]"), connect(), pump("1r 2r [all]")}},
    {"WindowFull",
     3,
     {commit(5), connect(), pump("1r 2r 3r [more]"), pump("[more]"),
      in_flight("3 outbox, unsettled"), ack(2, "2"), pump("4r [more]"), ack(1, "1"), ack(3, "3"),
      pump("5r [all]"), in_flight("2 outbox, unsettled")}},
    {"AWindowExactlyFilledIsNotKnownToBeAll",
     2,
     {commit(2), connect(), pump("1r 2r [more]"), ack(1, "1"), pump("[all]")}},
    {"TheLinksOwnMessagesTakeNoRoomButAreAwaited",
     2,
     {connect(), own(), own(), commit(3), pump("1 2 [more]"), in_flight("2 outbox, unsettled"),
      ack(1, "-"), ack(2, "-"), in_flight("2 outbox, unsettled"), ack(3, "1"), ack(4, "2"),
      pump("3 [all]"), ack(5, "3"), in_flight("0 outbox, settled"), acknowledged("1 2 3")}},
    {"AcksOutOfOrder",
     4,
     {commit(4), connect(), pump("1r 2r 3r 4r [more]"), ack(3, "3"), ack(1, "1"), ack(4, "4"),
      ack(2, "2"), acknowledged("3 1 4 2"), in_flight("0 outbox, settled"), commit_acks(),
      pump("[all]")}},
    {"AcksForUnknownMidsReleaseNothing",
     3,
     {connect(), commit(1), pump("1 [all]"), ack(7, "-"), ack(0, "-"), ack(-1, "-"),
      in_flight("1 outbox, unsettled"), ack(1, "1"), ack(1, "-"), in_flight("0 outbox, settled"),
      acknowledged("1")}},
    {"DisconnectMidWindowThenReplayFlagged",
     3,
     {connect(), commit(5), pump("1 2 3 [more]"), ack(1, "1"), disconnect(),
      in_flight("0 outbox, settled"), pump("[more]"),
      // A late acknowledgement of the old connection: its ids mean nothing now.
      ack(2, "-"), connect(),
      // 1 acknowledged (gone with the connect's commit); 2 and 3 were
      // unacknowledged, 4 and 5 waiting: all replayed, in order.
      pump("2r 3r 4r [more]"), commit(1), ack(1, "2"), ack(2, "3"), ack(3, "4"), pump("5r 6 [all]"),
      acknowledged("1 2 3 4")}},
    {"AcknowledgedBeforeADropIsNotSentAgain",
     3,
     {commit(3), connect(), pump("1r 2r 3r [more]"), ack(2, "2"), disconnect(), connect(),
      pump("1r 3r [all]")}},
    {"AFailedSendStopsThePumpAndTheNextConnectionSendsItReplayed",
     3,
     {commit(3), connect(), fail_next(), pump("1r! [more]"), disconnect(), connect(),
      pump("1r 2r 3r [more]"), ack(1, "1"), ack(2, "2"), ack(3, "3")}},
    {"RestartReplaysWhatWasNotAcknowledged",
     4,
     {commit(4), connect(), pump("1r 2r 3r 4r [more]"), ack(1, "1"), ack(2, "2"), restart(),
      pump("[more]"), connect(), pump("3r 4r [all]"), ack(2, "4"), ack(1, "3")}},
    {"ACrashLosesUncommittedAcknowledgementsSoThoseGoAgain",
     4,
     {commit(3), connect(), pump("1r 2r 3r [all]"), ack(1, "1"), commit_acks(), ack(2, "2"),
      crash(), connect(), pump("2r 3r [all]")}},
    {"TheDefaultWindowIsTwenty",
     OutboxForwarder::kWindow,
     {commit(25), connect(), pump(ids(1, 20, "r") + " [more]"), ack(20, "20"), pump("21r [more]"),
      in_flight("20 outbox, unsettled")}},
};

// Named in test lists and failures by its name.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class UpstreamForwarder : public testing::TestWithParam<Case> {};

TEST_P(UpstreamForwarder, Follows) {
    const Case& c = GetParam();
    MemoryOutbox outbox;
    auto forwarder = std::make_unique<OutboxForwarder>(outbox, c.window);
    int next_mid = 1;
    bool fail_next_send = false;
    const auto start_over = [&] {
        forwarder = std::make_unique<OutboxForwarder>(outbox, c.window);
    };

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        switch (step.op) {
            case Step::Op::Commit: outbox.add(step.n); break;
            case Step::Op::Hold: outbox.hold(step.n); break;
            case Step::Op::Connect:
                next_mid = 1;  // a fresh client numbers from 1
                forwarder->connected();
                EXPECT_TRUE(forwarder->up());
                break;
            case Step::Op::Pump: {
                std::string sent;
                const bool all =
                    forwarder->pump([&](const OutboxRow& row, bool replayed) -> std::optional<int> {
                        sent += std::to_string(row.id) + (replayed ? "r" : "");
                        if (fail_next_send) {
                            fail_next_send = false;
                            sent += "! ";
                            return std::nullopt;
                        }
                        sent += " ";
                        return next_mid++;
                    });
                EXPECT_EQ(sent + (all ? "[all]" : "[more]"), step.shows);
                break;
            }
            case Step::Op::Ack: {
                const std::optional<std::int64_t> id = forwarder->acknowledged(step.n);
                EXPECT_EQ(id ? std::to_string(*id) : "-", step.shows) << "mid " << step.n;
                break;
            }
            case Step::Op::Own: forwarder->sent_own(next_mid++); break;
            case Step::Op::FailNext: fail_next_send = true; break;
            case Step::Op::Disconnect:
                forwarder->disconnected();
                EXPECT_FALSE(forwarder->up());
                break;
            case Step::Op::CommitAcks: outbox.commit_acknowledged(); break;
            case Step::Op::Restart:
                outbox.commit_now();
                start_over();
                break;
            case Step::Op::Crash:
                outbox.crash();
                start_over();
                break;
            case Step::Op::InFlight:
                EXPECT_EQ(std::to_string(forwarder->outbox_in_flight()) + " outbox, " +
                              (forwarder->settled() ? "settled" : "unsettled"),
                          step.shows);
                break;
            case Step::Op::Acknowledged: {
                std::string told;
                for (const std::int64_t id : outbox.acknowledged())
                    told += (told.empty() ? "" : " ") + std::to_string(id);
                EXPECT_EQ(told, step.shows);
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UpstreamForwarder, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.name);
                         });

// Each connection commits first, so the rounds in memory are in what it replays.
TEST(UpstreamForwarderCommit, EachConnectionCommitsWhatWaitsFirst) {
    MemoryOutbox outbox;
    OutboxForwarder forwarder(outbox);
    EXPECT_EQ(outbox.commits(), 0U);
    forwarder.connected();
    forwarder.disconnected();
    forwarder.connected();
    EXPECT_EQ(outbox.commits(), 2U);
}

}  // namespace
}  // namespace monitor
