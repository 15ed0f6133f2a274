// The signal log in a real SQLite file through RoundStore: written in the
// rounds' own commit, read back newest first after the file is opened
// again, bounded by days, by the size bound and by rows, and kept while
// the file refuses writes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <ostream>

#include "monitor/base/time_text.h"
#include "monitor/store/round_store.h"
#include "monitor/store/signal_log_table.h"
#include "tests/monitor/store/store_folder.h"
#include "tests/support/manual_loop.h"

namespace monitor {

// Readable failures for entries compared as a whole.
void PrintTo(const LoggedSignal& e, std::ostream* os) {
    *os << e.time << " " << e.data_id << " " << e.signal.key << (e.signal.raised ? " raised " : " cleared ")
        << e.signal.text;
}
bool operator==(const LoggedSignal& a, const LoggedSignal& b) {
    return a.time == b.time && a.data_id == b.data_id && a.signal.key == b.signal.key &&
           a.signal.raised == b.signal.raised && a.signal.text == b.signal.text;
}

namespace {

using std::chrono::milliseconds;

// A round that only changed signals, as a communication-loss change is stored.
RoundRows signals_at(std::time_t when, unsigned data_id, std::vector<SignalEntry> entries) {
    RoundRows rows;
    rows.data_id = data_id;
    rows.time = TimeText::utc_at(when);
    rows.signal_log = std::move(entries);
    return rows;
}

// One statement's first column as an integer, on the connection given.
std::int64_t scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
    const std::int64_t value = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return value;
}

void exec(sqlite3* db, const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
}

class SignalLogTest : public monitor_test::StoreFolderTest {
protected:
    std::unique_ptr<RoundStore> make_store(double days = 30, std::uint64_t max_bytes = 0,
                                           milliseconds interval = milliseconds(5000)) {
        StoreOptions options;
        options.commit_interval = interval;
        options.retention_days = days;
        options.max_bytes = max_bytes;
        return std::make_unique<RoundStore>(io_, path_, options,
                                            [this](const std::string& l) { lines_.push_back(l); });
    }
    void advance(milliseconds step) {
        HostClock::advance(step);
        monitor_test::run_due(io_);
    }

    boost::asio::io_context io_;
    std::vector<std::string> lines_;
};

TEST_F(SignalLogTest, WrittenInTheRoundsCommitAndReadNewestFirstAfterReopening) {
    const std::time_t t = std::time(nullptr) - 60;
    RoundRows round = signals_at(t, 101, {{"ZET40_battery", true, "26.1 below 26.5"},
                                          {"host.comm_lost", false, "设备通信中断"}});
    round.history = {Record(40, 7)};
    const std::vector<LoggedSignal> expected = {
        {TimeText::utc_at(t + 1), 102, {"AL_MAINS_FAIL", true, "市电故障"}},
        {TimeText::utc_at(t), 101, {"host.comm_lost", false, "设备通信中断"}},
        {TimeText::utc_at(t), 101, {"ZET40_battery", true, "26.1 below 26.5"}},
    };
    {
        auto store = make_store();
        store->save(round);
        store->save(signals_at(t + 1, 102, {{"AL_MAINS_FAIL", true, "市电故障"}}));
        sqlite3* db = store->connection();
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM signal_log;"), 0) << "a commit of its own";
        EXPECT_EQ(store->recent_signals(std::nullopt, 10), expected) << "waiting ones first";
        advance(milliseconds(5000));
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM signal_log;"), 3);
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM history;"), 1) << "with the round's row";
    }
    auto store = make_store();
    EXPECT_EQ(store->recent_signals(std::nullopt, 10), expected);
    EXPECT_EQ(store->recent_signals(std::nullopt, 1),
              std::vector<LoggedSignal>(expected.begin(), expected.begin() + 1));
    EXPECT_EQ(store->recent_signals(101U, 10),
              std::vector<LoggedSignal>(expected.begin() + 1, expected.end()));
    // Times as whole UTC seconds, as the history's.
    EXPECT_EQ(scalar(store->connection(), "SELECT max(time) FROM signal_log;"),
              static_cast<std::int64_t>(t) + 1);
    EXPECT_TRUE(lines_.empty());
}

struct PruneCase {
    const char* name;
    double days;
    std::uint64_t max_bytes;
    std::time_t age_s;    // of the entries written first
    unsigned first;       // entries written first, in one round
    std::int64_t remain;  // after one more entry, written now
};

void PrintTo(const PruneCase& c, std::ostream* os) { *os << c.name; }

class SignalLogPruning : public SignalLogTest, public ::testing::WithParamInterface<PruneCase> {};

// The entries that remain are always the newest: the last one written and
// those just before it.
TEST_P(SignalLogPruning, KeepsTheNewestWithinEachBound) {
    const PruneCase& c = GetParam();
    const std::time_t now = std::time(nullptr);
    auto store = make_store(c.days, c.max_bytes, milliseconds(0));
    std::vector<SignalEntry> first;
    for (unsigned n = 0; n < c.first; ++n)
        first.push_back({"key" + std::to_string(n), n % 2 == 0, "text"});
    store->save(signals_at(now - c.age_s, 101, first));
    store->save(signals_at(now, 101, {{"last", true, "text"}}));

    sqlite3* db = store->connection();
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM signal_log;"), c.remain);
    const std::vector<LoggedSignal> newest = store->recent_signals(std::nullopt, 2);
    ASSERT_EQ(newest.size(), static_cast<std::size_t>(std::min<std::int64_t>(c.remain, 2)));
    EXPECT_EQ(newest[0].signal.key, "last");
    if (c.remain > 1) {
        EXPECT_EQ(newest[1].signal.key, "key" + std::to_string(c.first - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, SignalLogPruning,
    ::testing::Values(
        PruneCase{"older_than_the_retention", 30, 0, 31 * 86400, 5, 1},
        PruneCase{"within_the_retention", 30, 0, 29 * 86400, 5, 6},
        PruneCase{"kept_for_ever", 0, 0, 3000 * 86400, 5, 6},
        PruneCase{"a_share_of_the_size_bound", 0, 1U << 20, 0, 300,
                  static_cast<std::int64_t>((1U << 20) / SignalLogTable::kBoundBytesPerRow)},
        PruneCase{"the_row_bound", 0, 0, 0, static_cast<unsigned>(SignalLogTable::kMaxRows) + 20,
                  SignalLogTable::kMaxRows}),
    [](const ::testing::TestParamInfo<PruneCase>& each) { return std::string(each.param.name); });

// A file of an earlier host, without the table, gets it and keeps its
// version: the history's schema is not this table's business.
TEST_F(SignalLogTest, AFileWithoutTheTableGetsItAndKeepsItsVersion) {
    make_store().reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    exec(db, "DROP TABLE signal_log;");
    const std::int64_t version = scalar(db, "PRAGMA user_version;");
    sqlite3_close(db);

    auto store = make_store(30, 0, milliseconds(0));
    store->save(signals_at(std::time(nullptr), 101, {{"k", true, "t"}}));
    EXPECT_EQ(scalar(store->connection(), "SELECT count(*) FROM signal_log;"), 1);
    EXPECT_EQ(scalar(store->connection(), "PRAGMA user_version;"), version);
}

// A refused write (as a full disk refuses it) keeps the entries with the
// rounds waiting: the page still sees them, and they are written once the
// file takes writes again.
TEST_F(SignalLogTest, EntriesWaitWithTheRoundsWhileTheFileRefusesWrites) {
    auto store = make_store(30, 0, milliseconds(0));
    exec(store->connection(), "CREATE TRIGGER refuse BEFORE INSERT ON signal_log"
                              " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    const std::time_t now = std::time(nullptr);
    store->save(signals_at(now, 101, {{"k", true, "t"}}));
    EXPECT_FALSE(store->status().healthy);
    ASSERT_EQ(store->recent_signals(std::nullopt, 5).size(), 1U);

    exec(store->connection(), "DROP TRIGGER refuse;");
    advance(milliseconds(60000));
    EXPECT_TRUE(store->status().healthy);
    EXPECT_EQ(scalar(store->connection(), "SELECT count(*) FROM signal_log;"), 1);
    EXPECT_EQ(store->recent_signals(std::nullopt, 5).size(), 1U) << "not twice";
}

}  // namespace
}  // namespace monitor
