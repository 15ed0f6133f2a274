// History rows stored as changes, on real SQLite files: what is read back
// through the page's window, the cache and a later reader equals what was
// stored; the bounds prune whole groups; damage costs its group only.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitor/base/time_text.h"
#include "monitor/store/host_database.h"
#include "tests/support/history_reading.h"
#include "tests/support/window_reading.h"

namespace monitor {
namespace {

namespace fs = std::filesystem;
using test_support::HistoryRow;
using test_support::StoredRound;

constexpr std::size_t kRecordSize = 915;
// Rounds 5 s apart from an hour ago, so that a days retention keeps them.
const std::time_t kStart = std::time(nullptr) - 3600;

// A running device's record of round n: values that move every round by a
// little, a counter that ticks, alarms that come and go, the round's time.
Record moving_record(unsigned data_id, unsigned n) {
    Record r(kRecordSize, 0);
    r[0] = static_cast<unsigned char>(data_id);
    for (std::size_t at = 4; at < 24; at += 2) r[at] = static_cast<unsigned char>(200 + (n * at) % 7);
    r[50] = static_cast<unsigned char>(n);
    r[51] = static_cast<unsigned char>(n >> 8);
    const unsigned alarms = (n / 10) % 3;  // 0, 1 or 2 texts, changing every 10 rounds
    r[142] = static_cast<unsigned char>(alarms);
    for (unsigned slot = 0; slot < alarms; ++slot)
        std::memcpy(&r[143 + slot * 51], n % 20 < 10 ? "油压低" : "High temperature", 9);
    r[908 + 5] = static_cast<unsigned char>(n % 60);
    return r;
}

RoundRows round_of(unsigned data_id, unsigned n, std::time_t at) {
    const Record record = moving_record(data_id, n);
    return {data_id, TimeText::utc_at(at), {record}, CachedRecord{5076, record}};
}

class HistoryGroupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "history_groups_XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr) << std::strerror(errno);
        dir_ = name;
        path_ = (dir_ / "host.db").string();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::unique_ptr<HostDatabase> open() {
        auto db = std::make_unique<HostDatabase>(path_, [](const std::string&) {});
        EXPECT_TRUE(db->set_up()) << db->error();
        return db;
    }
    // Two devices interleaved, 5 s apart, a silent spell of 10 min in the
    // middle; ten rounds of each to a transaction, as at a commit interval.
    std::vector<HistoryRow> write_rounds(HostDatabase& db, unsigned rounds) {
        std::vector<HistoryRow> stored;
        std::vector<RoundRows> batch;
        for (unsigned n = 0; n < rounds; ++n) {
            at_ += n == rounds / 2 ? 600 : 5;
            for (const unsigned data_id : {101U, 102U}) {
                batch.push_back(round_of(data_id, n, at_));
                stored.push_back({data_id, batch.back().time, batch.back().history[0]});
            }
            if (batch.size() == 20 || n + 1 == rounds) {
                EXPECT_TRUE(db.write(batch.begin(), batch.end())) << db.error();
                batch.clear();
            }
        }
        return stored;
    }
    static std::vector<HistoryRow> of_device(const std::vector<HistoryRow>& rows, long long id) {
        std::vector<HistoryRow> out;
        for (const HistoryRow& r : rows)
            if (r.data_id == id) out.push_back(r);
        return out;
    }
    static std::vector<HistoryRow> window(HostDatabase& db, unsigned data_id, std::size_t max_rows) {
        std::vector<HistoryRow> out;
        for (const StoredRound& r : test_support::read_whole_window(db, data_id, TimeText::utc_at(kStart), max_rows).rows)
            out.push_back({data_id, r.time, r.record, r.restored});
        return out;
    }
    int user_version() {
        int version = -1;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_->connection(), "PRAGMA user_version;", -1, &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW) version = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        return version;
    }
    std::int64_t bytes_of(const char* table) {
        std::int64_t n = 0;
        sqlite3_stmt* s = nullptr;
        const std::string sql = std::string("SELECT sum(length(record)) FROM ") + table + ";";
        sqlite3_prepare_v2(db_->connection(), sql.c_str(), -1, &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return n;
    }
    void exec(const std::string& sql) {
        char* why = nullptr;
        ASSERT_EQ(sqlite3_exec(db_->connection(), sql.c_str(), nullptr, nullptr, &why), SQLITE_OK)
            << sql << ": " << (why != nullptr ? why : "?");
    }

    std::time_t at_ = kStart;
    fs::path dir_;
    std::string path_;
    std::unique_ptr<HostDatabase> db_;
};

TEST_F(HistoryGroupsTest, RowsReadBackAsStoredThroughEveryReader) {
    db_ = open();
    const std::vector<HistoryRow> stored = write_rounds(*db_, 150);
    // Mostly changes: far fewer bytes than the records themselves.
    EXPECT_LT(bytes_of("history"), static_cast<std::int64_t>(stored.size() * kRecordSize / 4));

    for (const unsigned data_id : {101U, 102U}) {
        SCOPED_TRACE(data_id);
        const std::vector<HistoryRow> expected = of_device(stored, data_id);
        EXPECT_EQ(window(*db_, data_id, 1000), expected) << "the page's window";
        // Thinned: rows picked across groups, each read back from its own.
        const std::vector<HistoryRow> thinned = window(*db_, data_id, 7);
        ASSERT_EQ(thinned.size(), 7U);
        for (const HistoryRow& row : thinned)
            EXPECT_NE(std::find(expected.begin(), expected.end(), row), expected.end()) << row;
        const std::optional<CacheEntry> cached = db_->cached(data_id);
        ASSERT_TRUE(cached.has_value());
        EXPECT_EQ(cached->record, expected.back().record) << "the cache";
        EXPECT_EQ(cached->time, expected.back().time) << "the cache keeps its round's time";
    }
    EXPECT_EQ(test_support::read_history_rows(db_->connection()), stored) << "a reader of every row";

    // A restart starts a new group; the rows before it read on.
    db_.reset();
    db_ = open();
    const RoundRows after = round_of(101, 150, at_ + 5);
    ASSERT_TRUE(db_->write(&after, &after + 1));
    std::vector<HistoryRow> all = stored;
    all.push_back({101, after.time, after.history[0]});
    EXPECT_EQ(test_support::read_history_rows(db_->connection()), all);
}

// A record restored from the cache at a start is stored marked, at the time
// it was measured, whatever the rows before it: the very second of the row
// it was cached with, or older (a clock set back since, a restart after
// the cached round's row was pruned), which starts a group. It and the
// polled row after it (a change of it where the gap allows) read back byte
// for byte in the page's window and in a reader of every row, and the cache
// entry the restore writes keeps that time for the next start.
TEST_F(HistoryGroupsTest, ARestoredRecordIsMarkedAtItsMeasuredTimeAndReadsBackExactly) {
    struct Case {
        const char* name;
        std::time_t before_last;  // how long before the last stored row it was measured
        std::int64_t polled_step;  // of the polled row after it
    };
    for (const Case& c : {Case{"the cached round's own second", 0, 1},
                          Case{"older than the last row", 400, 0}}) {
        SCOPED_TRACE(c.name);
        db_.reset();
        fs::remove(path_);
        at_ = kStart;
        db_ = open();
        std::vector<HistoryRow> expected = write_rounds(*db_, 40);
        db_.reset();
        db_ = open();  // a restart

        RoundRows restore = round_of(101, 39, at_ - c.before_last);
        restore.history[0][908] ^= 0x5a;  // the plug-in stamps the restart into the record
        restore.cache->record = restore.history[0];
        restore.restored = true;
        ASSERT_TRUE(db_->write(&restore, &restore + 1)) << db_->error();
        const std::optional<CacheEntry> cached = db_->cached(101);
        ASSERT_TRUE(cached.has_value());
        EXPECT_EQ(cached->time, restore.time) << "the next start restores the same measurement";
        const RoundRows polled = round_of(101, 40, at_ + 5);
        ASSERT_TRUE(db_->write(&polled, &polled + 1)) << db_->error();

        expected.push_back({101, restore.time, restore.history[0], true});
        expected.push_back({101, polled.time, polled.history[0]});
        EXPECT_EQ(test_support::read_history_rows(db_->connection()), expected);
        EXPECT_EQ(window(*db_, 101, 1000), of_device(expected, 101)) << "the page's window";
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_->connection(),
                           "SELECT step FROM history WHERE data_id = 101 ORDER BY id DESC LIMIT 2;",
                           -1, &s, nullptr);
        std::vector<std::int64_t> steps;
        while (sqlite3_step(s) == SQLITE_ROW) steps.push_back(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        EXPECT_EQ(steps, (std::vector<std::int64_t>{c.polled_step, 0}))
            << "the restore a whole record, the polled row after it";
    }
}

// A file of changes from before the restore mark (user_version 1): read as
// it is, then converted at start, its rows read back as they were, none
// marked; a restore after it is.
TEST_F(HistoryGroupsTest, AFileWithoutTheRestoreMarkIsConvertedAtStart) {
    db_ = open();
    std::vector<HistoryRow> stored = write_rounds(*db_, 60);
    exec("ALTER TABLE history DROP COLUMN restored; PRAGMA user_version = 1;");
    EXPECT_EQ(test_support::read_history_rows(db_->connection()), stored) << "as version 1";
    db_.reset();
    db_ = open();
    EXPECT_EQ(user_version(), 2);
    EXPECT_EQ(test_support::read_history_rows(db_->connection()), stored);
    RoundRows restore = round_of(102, 59, at_);
    restore.restored = true;
    ASSERT_TRUE(db_->write(&restore, &restore + 1)) << db_->error();
    stored.push_back({102, restore.time, restore.history[0], true});
    EXPECT_EQ(test_support::read_history_rows(db_->connection()), stored);
    EXPECT_EQ(window(*db_, 102, 1000), of_device(stored, 102));
}

// A row's bytes damaged: the rows after it in its group go with it, every
// other row reads as stored, in the page's window and in a reader of all.
TEST_F(HistoryGroupsTest, ADamagedRowCostsItsGroupOnly) {
    db_ = open();
    const std::vector<HistoryRow> stored = of_device(write_rounds(*db_, 100), 101);
    // Device 101's rows in order: its 41st row is a change of its second group.
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> steps;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_->connection(), "SELECT id, step FROM history WHERE data_id = 101 ORDER BY id;",
                       -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(s, 0));
        steps.push_back(sqlite3_column_int64(s, 1));
    }
    sqlite3_finalize(s);
    ASSERT_EQ(ids.size(), stored.size());
    const std::size_t damaged = 40;
    ASSERT_GT(steps[damaged], 0);
    std::size_t group_end = damaged;
    while (group_end < steps.size() && steps[group_end] != 0) ++group_end;
    ASSERT_LT(group_end, steps.size()) << "a group after the damaged one";

    for (const char* damage : {"substr(record, 1, length(record) - 1)",  // cut short
                               "x'0102' || record"}) {                   // bytes added
        SCOPED_TRACE(damage);
        db_.reset();
        fs::remove(path_);
        db_ = open();
        at_ = kStart;
        const std::vector<HistoryRow> all = write_rounds(*db_, 100);
        exec("UPDATE history SET record = " + std::string(damage) +
             " WHERE id = " + std::to_string(ids[damaged]) + ";");
        std::vector<HistoryRow> expected(stored.begin(), stored.begin() + damaged);
        expected.insert(expected.end(), stored.begin() + static_cast<std::ptrdiff_t>(group_end),
                        stored.end());
        EXPECT_EQ(window(*db_, 101, 1000), expected);
        EXPECT_EQ(window(*db_, 102, 1000), of_device(all, 102)) << "another device's rows";
        EXPECT_THROW(test_support::read_history_rows(db_->connection()), std::runtime_error)
            << "a reader of every row is told";
    }
}

// At the size bound the oldest groups go as new rows come; what remains
// reads back whole, each device's oldest row a whole record.
TEST_F(HistoryGroupsTest, TheSizeBoundKeepsThePagesInUseAndEveryRowReadable) {
    constexpr std::uint64_t kBound = 96 * 1024;
    db_ = std::make_unique<HostDatabase>(path_, [](const std::string&) {});
    db_->keep_bytes(kBound);
    ASSERT_TRUE(db_->set_up());
    std::vector<HistoryRow> stored;
    for (int part = 0; part < 6; ++part) {
        const std::vector<HistoryRow> more = write_rounds(*db_, 400);
        stored.insert(stored.end(), more.begin(), more.end());
        std::int64_t used = 0;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_->connection(),
                           "SELECT (page_count - freelist_count) * page_size FROM pragma_page_count(),"
                           " pragma_freelist_count(), pragma_page_size();",
                           -1, &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW) used = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        // A write prunes after its rows: at most one round's pages over.
        EXPECT_LE(static_cast<std::uint64_t>(used), kBound + 4 * 1024) << "part " << part;
    }
    const std::vector<HistoryRow> kept = test_support::read_history_rows(db_->connection());
    ASSERT_LT(kept.size(), stored.size() / 2) << "the bound pruned";
    ASSERT_GT(kept.size(), 100U);
    // The newest rows, all of them: what remains is a tail of what was stored.
    for (const long long id : {101LL, 102LL}) {
        const std::vector<HistoryRow> all = of_device(stored, id);
        const std::vector<HistoryRow> tail = of_device(kept, id);
        ASSERT_FALSE(tail.empty());
        EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), all.rbegin())) << id;
    }
}

}  // namespace
}  // namespace monitor
