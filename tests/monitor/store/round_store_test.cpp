// RoundStore on real SQLite files: order and transactions, a real full disk
// (a small tmpfs mounted by the test, which needs root), a bounded queue, and
// what can and cannot be opened.
#include "monitor/store/round_store.h"
#include "monitor/base/time_text.h"
#include "tests/monitor/store/store_folder.h"
#include "tests/support/history_reading.h"
#include "tests/support/history_rows.h"
#include "tests/support/manual_loop.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/window_reading.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>

namespace monitor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kRetryMin{1000};
constexpr milliseconds kRetryMax{8000};

Record record_of(unsigned n) {
    Record r(40 + n % 7);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(n * 31 + i);
    return r;
}

// 2024-05-01T12:00:00Z: rounds a second apart from there.
constexpr std::time_t kFirstRound = 1714564800;

RoundRows round_of(unsigned n, unsigned data_id = 101) {
    return {data_id,
            TimeText::utc_at(kFirstRound + 10 + static_cast<std::time_t>(n)),
            {record_of(n)},
            CachedRecord{7, record_of(n)}};
}

using test_support::HistoryRow;
using test_support::HistoryWindow;
using test_support::StoredRound;

std::vector<HistoryRow> history_of(const std::vector<RoundRows>& rounds) {
    std::vector<HistoryRow> rows;
    for (const RoundRows& round : rounds) {
        for (const Record& r : round.history) rows.push_back({round.data_id, round.time, r});
    }
    return rows;
}

// The file as the test reads and changes it. Of a store that is gone: a
// connection of its own, as the inspector or a later host would open the
// file. Of a live store: the store's own connection, as the status page
// reads it, since the store holds the file for itself; no transaction may
// be open on it between two calls.
class Peek {
public:
    explicit Peek(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
            ADD_FAILURE() << path << ": " << sqlite3_errmsg(db_);
    }
    explicit Peek(const RoundStore& store) : db_(store.connection()), owned_(false) {
        EXPECT_NE(sqlite3_get_autocommit(db_), 0) << "the store left a transaction open";
    }
    ~Peek() {
        if (owned_) sqlite3_close(db_);
    }
    Peek(const Peek&) = delete;
    Peek& operator=(const Peek&) = delete;

    void exec(const std::string& sql) {
        char* why = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &why) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << (why != nullptr ? why : "?");
        sqlite3_free(why);
    }

    std::vector<HistoryRow> history() {
        return test_support::read_history_rows(db_);
    }

    std::optional<CachedRecord> cache(unsigned data_id) {
        std::optional<CachedRecord> found;
        query("SELECT type_id, record FROM cache WHERE data_id = " + std::to_string(data_id),
              [&](sqlite3_stmt* s) {
                  found = CachedRecord{sqlite3_column_int(s, 0), blob(s, 1)};
              });
        return found;
    }

    std::string journal_mode() { return one_text("PRAGMA journal_mode;"); }
    std::string locking_mode() { return one_text("PRAGMA locking_mode;"); }
    int page_size() { return std::stoi(one_text("PRAGMA page_size;")); }
    std::string quick_check() { return one_text("PRAGMA quick_check;"); }
    std::int64_t count(const std::string& table) {
        std::int64_t n = -1;
        query("SELECT count(*) FROM " + table + ";",
              [&](sqlite3_stmt* s) { n = sqlite3_column_int64(s, 0); });
        return n;
    }

private:
    std::string one_text(const std::string& sql) {
        std::string out;
        query(sql, [&](sqlite3_stmt* s) { out = text(s, 0); });
        return out;
    }
    template <class Row>
    void query(const std::string& sql, Row row) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return;
        }
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
        if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(s);
    }
    static std::string text(sqlite3_stmt* s, int col) {
        const unsigned char* t = sqlite3_column_text(s, col);
        return t != nullptr ? reinterpret_cast<const char*>(t) : "";
    }
    static Record blob(sqlite3_stmt* s, int col) {
        const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, col));
        return Record(b, b + sqlite3_column_bytes(s, col));
    }

    sqlite3* db_ = nullptr;
    bool owned_ = true;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t lines_with(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(part) != std::string::npos;
    }));
}

class RoundStoreTest : public monitor_test::StoreFolderTest {
protected:
    // Every round committed at once unless a commit interval is given.
    std::unique_ptr<RoundStore> make_store(std::size_t queue_limit = 1000,
                                           milliseconds commit_interval = milliseconds(0),
                                           unsigned retention_days = 0,
                                           std::size_t outbox_limit = 0) {
        StoreOptions options;
        options.outbox_limit = outbox_limit;
        options.commit_interval = commit_interval;
        options.retention_days = retention_days;
        options.queue_limit = queue_limit;
        options.retry_min = kRetryMin;
        options.retry_max = kRetryMax;
        return std::make_unique<RoundStore>(
            io_, path_, options, [this](const std::string& line) { lines_.push_back(line); });
    }

    // Moves the manual clock and runs what fell due.
    void advance(milliseconds step) {
        HostClock::advance(step);
        monitor_test::run_due(io_);
    }

    // A new database, files and reports of the one before gone.
    void start_over() {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_))
            fs::remove_all(entry.path());
        lines_.clear();
    }

    // Fails every write until lifted: a real SQLite error that is not about room.
    static void refuse_writes(RoundStore& store, const std::string& table,
                              const std::string& when = "1") {
        refuse(store, "INSERT ON " + table + " WHEN " + when);
    }
    // The same for any change, e.g. "DELETE ON history".
    static void refuse(RoundStore& store, const std::string& change) {
        Peek(store).exec("CREATE TRIGGER refuse BEFORE " + change +
                         " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    }
    static void accept_writes(RoundStore& store) { Peek(store).exec("DROP TRIGGER refuse;"); }

    // Overwrites the file's pages from `first` (numbered from 1, 1 KiB each)
    // to its end with bytes no page can hold. Kept open, the descriptor is
    // returned: closing it would drop this process's locks on the file, a
    // live store's among them.
    static int damage_pages(const std::string& path, unsigned first, bool keep_open = false) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        const auto size = static_cast<unsigned>(fs::file_size(path));
        EXPECT_GT(size / 1024, first) << "no page to damage";
        const std::vector<char> junk(1024, '\x5a');
        for (unsigned page = first; page <= size / 1024; ++page)
            EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), (page - 1) * 1024L), 1024);
        if (keep_open) return fd;
        ::close(fd);
        return -1;
    }

    // Names in the test's folder containing `part`.
    std::vector<std::string> files_named(const std::string& part) const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.find(part) != std::string::npos && name.find("-wal") == std::string::npos)
                names.push_back(name);
        }
        return names;
    }

    // "host.db.corrupt-20261215T210501Z": the time now, in UTC.
    static void expect_aside_name(const std::string& name) {
        const std::string prefix = "host.db.corrupt-";
        ASSERT_EQ(name.rfind(prefix, 0), 0U) << name;
        const std::string stamp = name.substr(prefix.size());
        ASSERT_EQ(stamp.size(), 16U) << name;
        std::tm tm{};
        ASSERT_NE(strptime(stamp.c_str(), "%Y%m%dT%H%M%SZ", &tm), nullptr) << name;
        const std::time_t when = timegm(&tm);
        EXPECT_LE(std::abs(std::difftime(std::time(nullptr), when)), 60.0) << name;
    }

    boost::asio::io_context io_;
    std::vector<std::string> lines_;
};

TEST_F(RoundStoreTest, WritesRoundsInOrderAndKeepsTheLastCacheEntryPerDevice) {
    const std::vector<RoundRows> rounds = {
        round_of(1, 101),
        round_of(2, 102),
        {101, "2024-05-01T12:01:00Z", {record_of(3), record_of(4)}, CachedRecord{9, record_of(4)}},
        {101, "2024-05-01T12:02:00Z", {Record{}}, CachedRecord{7, Record{}}},  // empty record
        {102, "2024-05-01T12:03:00Z", {record_of(5)}, std::nullopt},  // no publication this round
    };
    auto store = make_store();
    for (std::size_t n = 1; n <= rounds.size(); ++n) {
        SCOPED_TRACE("after round " + std::to_string(n));
        store->save(rounds[n - 1]);
        const std::vector<RoundRows> saved(rounds.begin(), rounds.begin() + static_cast<long>(n));
        Peek peek(*store);
        EXPECT_EQ(peek.history(), history_of(saved));
        for (const unsigned data_id : {101U, 102U}) {
            std::optional<CachedRecord> last;
            for (const RoundRows& r : saved) {
                if (r.data_id == data_id && r.cache) last = r.cache;
            }
            const auto cached = peek.cache(data_id);
            ASSERT_EQ(cached.has_value(), last.has_value());
            if (last) {
                EXPECT_EQ(cached->type_id, last->type_id);
                EXPECT_EQ(cached->record, last->record);
                EXPECT_EQ(store->cached(data_id).value().record, last->record);
            }
        }
    }
    EXPECT_TRUE(store->status().healthy);
    EXPECT_EQ(Peek(*store).journal_mode(), "wal");
    EXPECT_EQ(Peek(*store).locking_mode(), "exclusive");
    EXPECT_EQ(Peek(*store).page_size(), 1024);
    EXPECT_TRUE(lines_.empty());
}

// Rounds wait for the commit interval and go in one transaction, the cache
// holding the newest; an urgent round takes everything waiting with it;
// an idle store writes nothing at all.
TEST_F(RoundStoreTest, GroupsRoundsIntoOneCommitPerIntervalButCommitsUrgentOnesAtOnce) {
    auto store = make_store(1000, milliseconds(5000));
    Peek peek(*store);
    store->save(round_of(1));
    store->save(round_of(2, 102));
    advance(milliseconds(4999));
    EXPECT_TRUE(peek.history().empty()) << "committed before the interval";
    advance(milliseconds(1));
    EXPECT_EQ(peek.history(), history_of({round_of(1), round_of(2, 102)}));

    const auto wal = fs::path(path_ + "-wal");
    const auto before = fs::file_size(wal);
    advance(milliseconds(60000));  // idle: nothing to commit
    EXPECT_EQ(fs::file_size(wal), before);

    store->save(round_of(3));
    store->save(round_of(4), /*urgent=*/true);
    EXPECT_EQ(peek.history(),
              history_of({round_of(1), round_of(2, 102), round_of(3), round_of(4)}));
    EXPECT_EQ(peek.cache(101)->record, record_of(4));

    store->save(round_of(5));
    store->commit_now();  // a communication-loss change, say
    EXPECT_EQ(peek.history().size(), 5U);
}

// A full set of waiting rounds is committed rather than dropped, and a stop
// commits what waits.
TEST_F(RoundStoreTest, ALongIntervalNeitherDropsNorLosesRounds) {
    std::vector<RoundRows> rounds;
    {
        auto store = make_store(4, milliseconds(60000));
        for (unsigned n = 1; n <= 10; ++n) {
            rounds.push_back(round_of(n));
            store->save(rounds.back());
        }
        EXPECT_EQ(Peek(*store).history().size(), 8U);  // two commits of four
    }
    EXPECT_EQ(Peek(path_).history(), history_of(rounds));
    EXPECT_TRUE(lines_.empty());
}

// History past the retention goes a little at each write, oldest first, in
// whole groups; the cache row stays whatever its age.
TEST_F(RoundStoreTest, PrunesExpiredHistoryAFewRowsAtATimeButNeverTheCache) {
    {
        auto seed = make_store();
        std::vector<RoundRows> old;
        for (unsigned n = 0; n < 300; ++n)
            old.push_back({101, "2001-01-01T00:00:00Z", {record_of(n)}, CachedRecord{7, record_of(n)}});
        for (const RoundRows& r : old) seed->save(r);
        seed->save({102, "2001-01-01T00:00:00Z", {record_of(1)}, CachedRecord{7, record_of(1)}});
    }
    auto store = make_store(1000, milliseconds(0), 30);
    const std::string now = TimeText::utc_at(std::time(nullptr));
    store->save({101, now, {record_of(900)}, std::nullopt});
    Peek peek(*store);
    // Records of changing lengths are whole rows, a group each: of the 160
    // oldest rows looked at, the 159 before the last whole record go.
    EXPECT_EQ(peek.history().size(), 300U - 159U + 1U + 1U) << "not a little at a time";
    store->save({101, now, {record_of(901)}, std::nullopt});
    store->save({101, now, {record_of(902)}, std::nullopt});
    const auto rows = peek.history();
    ASSERT_EQ(rows.size(), 4U);  // device 102's old row: it wrote nothing since
    EXPECT_EQ(rows[0].data_id, 102);
    EXPECT_EQ(rows[1].record, record_of(900));
    EXPECT_EQ(peek.cache(101)->record, record_of(299)) << "the cache was pruned";
}

// The second round's history rows go in before its cache row is refused:
// they must go back out with it, and come in whole once it can be written.
TEST_F(RoundStoreTest, ARefusedRoundLeavesNoRowBehindAndIsWrittenWholeLater) {
    const RoundRows first = round_of(1, 101);
    const RoundRows refused{
        103, "2024-05-01T12:01:00Z", {record_of(2), record_of(3)}, CachedRecord{5, record_of(3)}};
    const RoundRows after = round_of(4, 101);
    auto store = make_store();
    store->save(first);
    refuse_writes(*store, "cache", "NEW.data_id = 103");

    EXPECT_NO_THROW(store->save(refused));
    EXPECT_NO_THROW(store->save(after));
    EXPECT_EQ(Peek(*store).history(), history_of({first}));
    EXPECT_FALSE(Peek(*store).cache(103).has_value());
    EXPECT_FALSE(store->status().healthy);
    EXPECT_EQ(store->status().queued, 2U);

    accept_writes(*store);
    advance(kRetryMin);
    EXPECT_EQ(Peek(*store).history(), history_of({first, refused, after}));
    EXPECT_EQ(Peek(*store).cache(103)->record, refused.cache->record);
    EXPECT_EQ(Peek(*store).cache(101)->record, after.cache->record);
    EXPECT_TRUE(store->status().healthy);
    ASSERT_EQ(lines_.size(), 2U);
    EXPECT_NE(lines_[0].find("refused by the test"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[1].find("writable again; 2 queued rounds written, 0 dropped"),
              std::string::npos)
        << lines_[1];
}

TEST_F(RoundStoreTest, AFullQueueDropsTheOldestAndCountsThem) {
    struct Case {
        std::size_t limit;
        unsigned saves;  // the last case takes several transactions to write back
    };
    for (const Case c : {Case{3, 7}, Case{4, 4}, Case{2, 3}, Case{200, 150}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", saves " + std::to_string(c.saves));
        start_over();
        auto store = make_store(c.limit);
        refuse_writes(*store, "history");
        std::vector<RoundRows> saved;
        for (unsigned n = 1; n <= c.saves; ++n) {
            saved.push_back(round_of(n));
            store->save(saved.back());
        }
        const std::size_t kept = std::min<std::size_t>(c.limit, c.saves);
        const std::uint64_t dropped = c.saves - kept;
        EXPECT_EQ(store->status().queued, kept);
        EXPECT_EQ(store->status().dropped, dropped);
        EXPECT_EQ(lines_with(lines_, "dropping the oldest"), dropped > 0 ? 1U : 0U);

        accept_writes(*store);
        advance(kRetryMin);
        const std::vector<RoundRows> survivors(saved.end() - static_cast<long>(kept), saved.end());
        EXPECT_EQ(Peek(*store).history(), history_of(survivors));
        EXPECT_EQ(store->status().queued, 0U);
        EXPECT_EQ(store->status().dropped, dropped);
        EXPECT_EQ(lines_with(lines_, "writable again; " + std::to_string(kept) +
                                         " queued rounds written, " + std::to_string(dropped) +
                                         " dropped"),
                  1U);
        EXPECT_EQ(lines_.size(), dropped > 0 ? 3U : 2U);
    }
}

TEST_F(RoundStoreTest, APathThatCannotBeOpenedThrows) {
    const fs::path not_a_db = dir_ / "notes.txt";
    std::ofstream(not_a_db) << std::string(2048, 'x');
    for (const fs::path& path : {dir_ / "missing-folder" / "host.db", dir_, not_a_db}) {
        SCOPED_TRACE(path.string());
        try {
            RoundStore store(io_, path.string(), {},
                             [this](const std::string& l) { lines_.push_back(l); });
            ADD_FAILURE() << "opened";
        } catch (const DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(lines_.empty());
    // A file that is no database at all is not the host's to set aside.
    EXPECT_EQ(slurp(not_a_db.string()), std::string(2048, 'x'));
    EXPECT_EQ(files_named(".corrupt-"), std::vector<std::string>{});
}

// A database an earlier host left: rollback journal, whole rows with time
// texts in both tables; its history is converted at start, nothing lost.
TEST_F(RoundStoreTest, OpensAnExistingDatabaseAndAppendsToIt) {
    const RoundRows old = round_of(1);
    {
        Peek peek(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        peek.exec(
            "CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
            " time TEXT NOT NULL, record BLOB NOT NULL);"
            "CREATE INDEX history_by_device ON history (data_id, id);"
            "CREATE TABLE cache (data_id INTEGER PRIMARY KEY, type_id INTEGER NOT NULL,"
            " time TEXT NOT NULL, record BLOB NOT NULL);");
        peek.exec("INSERT INTO history (data_id, time, record) VALUES (101, '" + old.time +
                  "', x'0102');");
        peek.exec("INSERT INTO cache VALUES (101, 7, '" + old.time + "', x'0102');");
    }
    auto store = make_store();
    EXPECT_EQ(store->cached(101).value().record, (Record{1, 2}));
    EXPECT_EQ(store->cached(101).value().time, old.time) << "when it was measured";
    store->save(round_of(2));
    const std::vector<HistoryRow> expected = {{101, old.time, Record{1, 2}},
                                              history_of({round_of(2)})[0]};
    EXPECT_EQ(Peek(*store).history(), expected);
    EXPECT_EQ(Peek(*store).cache(101)->record, round_of(2).cache->record);
    // Converted at start, the whole row a group of its own, read by the page too.
    const HistoryWindow window = test_support::read_whole_window(*store, 101, old.time, 10);
    ASSERT_EQ(window.rows.size(), 2U);
    EXPECT_EQ(window.rows[0].time, old.time);
    EXPECT_EQ(window.rows[0].record, (Record{1, 2}));
}

// Where SQLite cannot have a WAL journal it answers with the mode it kept;
// the store says so once, in its report (never on standard error), and goes on.
TEST_F(RoundStoreTest, SaysSoWhenTheJournalIsNotWal) {
    struct Case {
        std::string path;
        bool noted;
    };
    for (const Case& c : {Case{path_, false}, Case{":memory:", true}}) {
        SCOPED_TRACE(c.path);
        std::ostringstream err;
        std::streambuf* const saved = std::cerr.rdbuf(err.rdbuf());
        std::string text;  // the report's lines
        {
            RoundStore store(io_, c.path, {},
                             [&](const std::string& line) { text += line + "\n"; });
            store.save(round_of(1));
            store.save(round_of(2));
            EXPECT_TRUE(store.status().healthy);
        }
        std::cerr.rdbuf(saved);
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(text.find("no WAL journal") != std::string::npos, c.noted) << text;
        EXPECT_EQ(text.rfind("database " + c.path + ": ", 0) == 0, c.noted) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.noted ? 1 : 0) << text;
    }
}

// One host per database, and a file it can trust: held for the store's life,
// a file deleted or replaced under it noticed before the next commit, and a
// damaged one set aside, the rounds going on into a new file each time.

// Another store, in this process or another, is refused: the file is held
// for the first one's life. The refusal names the database and the process
// holding it; the first store writes on unharmed, and nothing else (the
// inspector, say) can read the file meanwhile. No "-shm" index is mapped.
TEST_F(RoundStoreTest, ASecondOpenerIsRefusedWithTheHolderNamed) {
    const auto expect_refused = [&](long holder) {
        try {
            make_store();
            ADD_FAILURE() << "a second store opened the held file";
        } catch (const DatabaseError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("database " + path_ + ": cannot be opened: held by process " +
                                std::to_string(holder)),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("; one host per database"), std::string::npos) << text;
        }
    };

    {
        auto first = make_store();
        first->save(round_of(1));
        expect_refused(::getpid());
        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM history;", nullptr, nullptr, nullptr),
                  SQLITE_BUSY);
        sqlite3_close(reader);
        EXPECT_FALSE(fs::exists(path_ + "-shm"));
        first->save(round_of(2));
        EXPECT_TRUE(first->status().healthy);
        EXPECT_EQ(Peek(*first).history(), history_of({round_of(1), round_of(2)}));
    }

    // Another process holds it: a child keeps a connection in exclusive mode
    // until told to go.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        const int rc = sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE; COMMIT;",
                                    nullptr, nullptr, nullptr);
        char byte = rc == SQLITE_OK ? 'y' : 'n';
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(1);
        _exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    expect_refused(child);
    char byte = 'g';
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

    // Let go: the next store opens it.
    auto after = make_store();
    after->save(round_of(3));
    EXPECT_EQ(Peek(*after).history(), history_of({round_of(1), round_of(2), round_of(3)}));
    EXPECT_TRUE(lines_.empty());
}

// The file deleted, or another put in its place, under a running store: said
// in one line at the next commit, and the rounds waiting go into a new file,
// or into the one now there. What SQLite leaves of the lost file (its WAL,
// which it does not fold into a file already unlinked) is never read as the
// new file's.
TEST_F(RoundStoreTest, AFileDeletedOrReplacedIsNoticedAndTheRoundsWaitingGoIntoTheNewOne) {
    enum class Loss { DeletedAlone, DeletedWithItsWal, Replaced };
    for (const Loss loss : {Loss::DeletedAlone, Loss::DeletedWithItsWal, Loss::Replaced}) {
        const bool replaced = loss == Loss::Replaced;
        SCOPED_TRACE(replaced                     ? "replaced"
                     : loss == Loss::DeletedAlone ? "deleted, its WAL left"
                                                  : "deleted with its WAL");
        start_over();
        const std::string other = (dir_ / "other.db").string();
        if (replaced) {
            StoreOptions keep;
            keep.retention_days = 0;  // the rounds' times are of 2024
            RoundStore(io_, other, keep, nullptr).save(round_of(0, 102));
        }
        auto store = make_store(1000, milliseconds(5000));
        store->save(round_of(1));
        store->save(round_of(2));
        advance(milliseconds(5000));
        ASSERT_EQ(Peek(*store).history(), history_of({round_of(1), round_of(2)}));
        ASSERT_TRUE(fs::exists(path_ + "-wal")) << "rounds 1 and 2 are in the WAL only";

        if (replaced) {
            ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(::unlink(path_.c_str()), 0) << std::strerror(errno);
            if (loss == Loss::DeletedWithItsWal) ::unlink((path_ + "-wal").c_str());
        }
        store->save(round_of(3));
        store->save(round_of(4));
        EXPECT_TRUE(lines_.empty()) << "said before the commit";
        advance(milliseconds(5000));

        ASSERT_EQ(lines_.size(), 1U) << ::testing::PrintToString(lines_);
        EXPECT_EQ(lines_[0],
                  "database " + path_ + ": " +
                      (replaced ? "another file was put in place of the open one while the host "
                                  "ran; going on in that one"
                                : "the open file was deleted while the host ran; going on in a "
                                  "new file there") +
                      ", the 2 rounds waiting go into it");
        EXPECT_TRUE(store->status().healthy);
        EXPECT_EQ(store->status().queued, 0U);
        std::vector<RoundRows> expected;
        if (replaced) expected.push_back(round_of(0, 102));
        expected.push_back(round_of(3));
        expected.push_back(round_of(4));
        EXPECT_EQ(Peek(*store).history(), history_of(expected));
        EXPECT_EQ(Peek(*store).quick_check(), "ok");
        EXPECT_EQ(store->cached(101).value().record, round_of(4).cache->record);
        store->save(round_of(5), /*urgent=*/true);
        store.reset();
        expected.push_back(round_of(5));
        EXPECT_EQ(Peek(path_).history(), history_of(expected));
        EXPECT_EQ(lines_.size(), 1U) << ::testing::PrintToString(lines_);
    }
}

// The file's folder removed with it: the new file cannot be made yet, so the
// rounds wait in memory as in any outage, and go into the new file once the
// folder is back.
TEST_F(RoundStoreTest, WhereNoNewFileCanBeMadeTheRoundsWaitUntilOneCan) {
    const fs::path folder = dir_ / "store";
    fs::create_directory(folder);
    path_ = (folder / "host.db").string();
    auto store = make_store();
    store->save(round_of(1));
    fs::remove_all(folder);

    store->save(round_of(2));
    store->save(round_of(3));
    EXPECT_FALSE(store->status().healthy);
    EXPECT_EQ(store->status().queued, 2U);
    ASSERT_EQ(lines_.size(), 2U) << ::testing::PrintToString(lines_);
    EXPECT_EQ(lines_[0], "database " + path_ +
                             ": the open file was deleted while the host ran; going on in a new "
                             "file there, the 1 rounds waiting go into it");
    EXPECT_EQ(lines_[1], "database " + path_ +
                             ": cannot be written (cannot be opened: unable to open database "
                             "file); keeping rounds in memory (up to 1000)");

    fs::create_directory(folder);
    advance(kRetryMin);
    EXPECT_TRUE(store->status().healthy);
    EXPECT_EQ(Peek(*store).history(), history_of({round_of(2), round_of(3)}));
    ASSERT_EQ(lines_.size(), 3U) << ::testing::PrintToString(lines_);
    EXPECT_EQ(lines_[2],
              "database " + path_ + ": writable again; 2 queued rounds written, 0 dropped");
}

// Corrupt pages found by the check at start: the file is set aside untouched
// under a name with the time, one line names both files, and the store goes
// on in a new file as if none had been there.
TEST_F(RoundStoreTest, ADamagedFileAtStartIsSetAsideAndANewOneStarted) {
    {
        auto seed = make_store();
        for (unsigned n = 0; n < 60; ++n) seed->save(round_of(n));
    }
    damage_pages(path_, 3);
    const std::string damaged = slurp(path_);

    auto store = make_store();
    ASSERT_EQ(lines_.size(), 1U) << ::testing::PrintToString(lines_);
    const std::vector<std::string> aside = files_named(".corrupt-");
    ASSERT_EQ(aside.size(), 1U);
    const std::string aside_path = (dir_ / aside[0]).string();
    expect_aside_name(aside[0]);
    EXPECT_EQ(lines_[0].rfind("database " + path_ + ": damaged (damaged pages: Page ", 0), 0U)
        << lines_[0];
    EXPECT_EQ(lines_[0].find('\n'), std::string::npos) << "one line";
    EXPECT_NE(
        lines_[0].find("); set aside as " + aside_path + ", a new file is started at " + path_),
        std::string::npos)
        << lines_[0];
    EXPECT_EQ(slurp(aside_path), damaged) << "changed before it was set aside";

    EXPECT_TRUE(store->status().healthy);
    EXPECT_FALSE(store->cached(101).has_value()) << "a new file has no cache";
    store->save(round_of(100));
    EXPECT_EQ(Peek(*store).history(), history_of({round_of(100)}));
    EXPECT_EQ(Peek(*store).quick_check(), "ok");
    EXPECT_EQ(lines_.size(), 1U);
}

// Damaged pages met while running, by a write or by a read of the page: the
// file is set aside the same way, and neither the round being written nor
// the page's read is lost to it.
TEST_F(RoundStoreTest, DamageMetWhileRunningSetsTheFileAsideAndTheRoundsGoOn) {
    for (const bool by_read : {false, true}) {
        SCOPED_TRACE(by_read ? "met by a read" : "met by a write");
        start_over();
        auto store = make_store(1000, milliseconds(5000));
        for (unsigned n = 0; n < 60; ++n) store->save(round_of(n));
        store->commit_now();
        // Everything into the file itself, then its pages spoilt under the
        // store and its page cache emptied: the next access reads the file.
        Peek(*store).exec("PRAGMA wal_checkpoint(TRUNCATE);");
        const int held = damage_pages(path_, 2, /*keep_open=*/true);
        sqlite3_db_release_memory(store->connection());

        store->save(round_of(61));
        if (by_read) {
            const HistoryWindow window = test_support::read_whole_window(*store, 101, "", 100);
            ASSERT_EQ(window.rows.size(), 1U) << "the round waiting, from the new file's window";
            EXPECT_EQ(window.rows[0].record, round_of(61).history[0]);
            store->save(round_of(62), /*urgent=*/true);
        } else {
            store->commit_now();
        }
        ::close(held);  // after the store let go of the damaged file: no lock of its is lost

        ASSERT_EQ(lines_.size(), 1U) << ::testing::PrintToString(lines_);
        const std::vector<std::string> aside = files_named(".corrupt-");
        ASSERT_EQ(aside.size(), 1U);
        expect_aside_name(aside[0]);
        EXPECT_EQ(lines_[0].rfind("database " + path_ + ": damaged (", 0), 0U) << lines_[0];
        EXPECT_NE(lines_[0].find("); set aside as " + (dir_ / aside[0]).string() +
                                 ", a new file is started at " + path_),
                  std::string::npos)
            << lines_[0];
        EXPECT_TRUE(store->status().healthy);
        std::vector<RoundRows> expected = {round_of(61)};
        if (by_read) expected.push_back(round_of(62));
        EXPECT_EQ(Peek(*store).history(), history_of(expected));
        EXPECT_EQ(Peek(*store).quick_check(), "ok");
    }
}

// A tmpfs of 256 KiB: filled to the last block for a real "disk full",
// grown to 4 MiB for room to come back. Needs root: without it skipped, in
// CI failed (test_support::skip_or_fail).
class RoundStoreFullDiskTest : public RoundStoreTest {
protected:
    void SetUp() override {
        RoundStoreTest::SetUp();
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") != 0) {
            test_support::skip_or_fail(
                std::string("cannot mount a small tmpfs for a real full disk (needs root): ") +
                std::strerror(errno));
            return;
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        RoundStoreTest::TearDown();
    }

    void fill() {
        const std::string filler = (dir_ / "filler").string();
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::vector<char> block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const int why = errno;
        ::close(fd);
        ASSERT_EQ(why, ENOSPC) << std::strerror(why);
    }
    void remount(unsigned long flags, const char* options) {
        ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | flags, options), 0)
            << std::strerror(errno);
    }
    void grow() { remount(0, "size=4m"); }
    void start_over() {
        RoundStoreTest::start_over();
        remount(0, "size=256k");
    }

    bool mounted_ = false;
};

TEST_F(RoundStoreFullDiskTest, KeepsRoundsWhileTheDiskIsFullAndWritesThemWhenRoomComesBack) {
    std::vector<RoundRows> rounds;
    for (unsigned n = 1; n <= 9; ++n) rounds.push_back(round_of(n));
    const std::vector<RoundRows> before(rounds.begin(), rounds.begin() + 2);

    auto store = make_store();
    for (const RoundRows& r : before) store->save(r);
    ASSERT_TRUE(store->status().healthy);
    fill();

    for (std::size_t n = 2; n < 7; ++n) {
        EXPECT_NO_THROW(store->save(rounds[n]));
        EXPECT_EQ(store->status().queued, n - 1);
    }
    EXPECT_FALSE(store->status().healthy);
    EXPECT_EQ(Peek(*store).history(), history_of(before));

    advance(kRetryMin);  // the first retry, still full
    EXPECT_EQ(store->status().queued, 5U);
    EXPECT_EQ(Peek(*store).history(), history_of(before));

    grow();
    store->save(rounds[7]);  // while failing a save only queues, room or not
    EXPECT_EQ(store->status().queued, 6U);
    advance(kRetryMin);  // the wait has doubled
    EXPECT_EQ(Peek(*store).history(), history_of(before));
    advance(kRetryMin);
    EXPECT_TRUE(store->status().healthy);
    EXPECT_EQ(store->status().queued, 0U);
    store->save(rounds[8]);

    EXPECT_EQ(Peek(*store).history(), history_of(rounds));
    EXPECT_EQ(Peek(*store).cache(101)->record, rounds.back().cache->record);
    ASSERT_EQ(lines_.size(), 2U);
    EXPECT_NE(
        lines_[0].find("database " + path_ + ": cannot be written (database or disk is full)"),
        std::string::npos)
        << lines_[0];
    EXPECT_NE(lines_[1].find("database " + path_ +
                             ": writable again; 6 queued rounds written, 0 dropped"),
              std::string::npos)
        << lines_[1];
}

TEST_F(RoundStoreFullDiskTest, StartsOnAFullDiskAndRecovers) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing database" : "new file");
        start_over();
        std::vector<RoundRows> rounds;
        if (existing) {
            rounds.push_back(round_of(0));
            make_store()->save(rounds.back());
        }
        fill();

        std::unique_ptr<RoundStore> store;
        ASSERT_NO_THROW(store = make_store());
        // A file held for the store alone needs nothing written to open it:
        // an existing one fails with the first round.
        EXPECT_EQ(store->status().healthy, existing);
        for (unsigned n = 1; n <= 3; ++n) {
            rounds.push_back(round_of(n));
            store->save(rounds.back());
        }
        EXPECT_EQ(store->status().queued, 3U);

        grow();
        advance(kRetryMin);
        EXPECT_TRUE(store->status().healthy);
        EXPECT_EQ(Peek(*store).history(), history_of(rounds));
        EXPECT_EQ(store->cached(101).value().record, rounds.back().cache->record);
        EXPECT_EQ(lines_with(lines_, "cannot be written"), 1U);
        EXPECT_EQ(lines_with(lines_, "writable again; 3 queued rounds written, 0 dropped"), 1U);
    }
}

TEST_F(RoundStoreFullDiskTest, AStopWritesWhatItCanAndCountsTheRestAsLost) {
    for (const bool room_at_stop : {true, false}) {
        SCOPED_TRACE(room_at_stop ? "room at stop" : "still full at stop");
        start_over();
        std::vector<RoundRows> rounds = {round_of(1), round_of(2), round_of(3)};
        {
            auto store = make_store();
            store->save(rounds[0]);
            fill();
            store->save(rounds[1]);
            store->save(rounds[2]);
            if (room_at_stop) grow();
        }
        grow();
        if (!room_at_stop) rounds.resize(1);
        EXPECT_EQ(Peek(path_).history(), history_of(rounds));
        EXPECT_EQ(
            lines_with(lines_, room_at_stop ? "writable again; 2 queued rounds written"
                                            : "2 rounds could not be written before stopping"),
            1U);
        EXPECT_EQ(lines_.size(), 2U);
    }
}

TEST_F(RoundStoreFullDiskTest, AReadOnlyFileSystemCannotBeOpened) {
    make_store()->save(round_of(1));
    remount(MS_RDONLY, "size=256k");
    try {
        make_store();
        ADD_FAILURE() << "opened";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find(path_ + ": cannot be opened for writing"),
                  std::string::npos)
            << e.what();
    }
}

// The outbox of the upstream link, on the same file and in the same
// transactions as the history.

RoundRows upstream_round(unsigned n, unsigned data_id, std::vector<std::string> signals = {}) {
    RoundRows round = round_of(n, data_id);
    round.upstream = true;
    round.signals = std::move(signals);
    return round;
}

struct Sent {
    unsigned data_id;
    MessageKind kind;
    std::uint32_t seq;
    std::string body;
    bool operator==(const Sent& o) const {
        return data_id == o.data_id && kind == o.kind && seq == o.seq && body == o.body;
    }
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << "{" << s.data_id << (s.kind == MessageKind::Signal ? " signal " : " record ")
              << s.seq << ", " << s.body.size() << " bytes}";
}

std::string text_of(const Record& r) {
    return {r.begin(), r.end()};
}

std::vector<Sent> outbox_of(RoundStore& store) {
    std::vector<Sent> out;
    std::int64_t last = 0;
    for (const OutboxRow& row : store.outbox_after(0, 1000)) {
        EXPECT_GT(row.id, last) << "ids grow in the order messages were written";
        last = row.id;
        out.push_back({row.data_id, row.kind, row.seq, row.body});
    }
    return out;
}

TEST_F(RoundStoreTest, OutboxHoldsEachRoundsMessagesInOrderNumberedPerDeviceAndKind) {
    auto store = make_store(1000, milliseconds(0), 0, 100);
    store->save(upstream_round(1, 101, {R"({"key":"a"})"}));
    store->save(upstream_round(2, 102));
    RoundRows restored = round_of(3, 101);  // a restore from the cache goes upstream no more
    store->save(restored);
    store->save(upstream_round(4, 101, {R"({"key":"b"})", R"({"key":"c"})"}));
    store->save({102, "2024-05-01T12:05:00Z", {}, std::nullopt, false, {R"({"key":"d"})"}});

    const std::vector<Sent> expected = {
        {101, MessageKind::DeviceRecord, 1, text_of(record_of(1))},
        {101, MessageKind::Signal, 1, R"({"key":"a"})"},
        {102, MessageKind::DeviceRecord, 1, text_of(record_of(2))},
        {101, MessageKind::DeviceRecord, 2, text_of(record_of(4))},
        {101, MessageKind::Signal, 2, R"({"key":"b"})"},
        {101, MessageKind::Signal, 3, R"({"key":"c"})"},
        {102, MessageKind::Signal, 1, R"({"key":"d"})"},
    };
    EXPECT_EQ(outbox_of(*store), expected);
    EXPECT_EQ(Peek(*store).history().size(), 4U) << "the outbox beside the history, not instead";
    const OutboxStatus status = store->outbox_status();
    EXPECT_EQ(status.size, expected.size());
    EXPECT_EQ(status.oldest, round_of(1, 101).time);
    EXPECT_EQ(status.dropped, 0U);
}

TEST_F(RoundStoreTest, SequenceNumbersAndIdsGoOnAcrossRestartsAndAnEmptiedOutbox) {
    {
        auto store = make_store(1000, milliseconds(0), 0, 100);
        for (unsigned n = 1; n <= 3; ++n) store->save(upstream_round(n, 101));
        for (const OutboxRow& row : store->outbox_after(0, 10)) store->acknowledge(row.id);
        EXPECT_TRUE(store->outbox_after(0, 10).empty()) << "acknowledged: not offered again";
    }  // the acknowledgements are written at the stop
    auto store = make_store(1000, milliseconds(0), 0, 100);
    EXPECT_EQ(store->outbox_status().size, 0U);
    store->save(upstream_round(4, 101));
    store->save(upstream_round(5, 101));
    const std::vector<OutboxRow> rows = store->outbox_after(0, 10);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].seq, 4U);
    EXPECT_EQ(rows[1].seq, 5U);
    EXPECT_GT(rows[0].id, 3) << "an id is never given twice";
    const std::vector<LastRecord> last = store->last_records();
    ASSERT_EQ(last.size(), 1U);
    EXPECT_EQ(last[0].seq, 5U);
    EXPECT_EQ(last[0].record, record_of(5));
}

TEST_F(RoundStoreTest, AcknowledgementsAreWrittenWithTheNextCommitNotOneByOne) {
    auto store = make_store(1000, milliseconds(5000), 0, 100);
    store->save(upstream_round(1, 101), true);
    store->save(upstream_round(2, 101), true);
    const std::vector<OutboxRow> rows = store->outbox_after(0, 10);
    ASSERT_EQ(rows.size(), 2U);
    store->acknowledge(rows[0].id);
    EXPECT_EQ(store->outbox_after(0, 10).size(), 1U);
    EXPECT_EQ(store->outbox_status().size, 1U);
    EXPECT_EQ(Peek(*store).count("outbox"), 2) << "not written yet";
    advance(milliseconds(5000));
    EXPECT_EQ(Peek(*store).count("outbox"), 1);
    store.reset();
    const std::vector<OutboxRow> left =
        make_store(1000, milliseconds(0), 0, 100)->outbox_after(0, 10);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].id, rows[1].id);
}

// The link asks for what follows the last message it read after every commit
// and acknowledgement, and most asks find nothing; a message committed since,
// however it came to be committed, is always found.
TEST_F(RoundStoreTest, AMessageCommittedAfterTheLastOneReadIsFound) {
    auto store = make_store(1000, milliseconds(5000), 0, 100);
    std::int64_t last = 0;
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::uint32_t> found;  // sequence numbers read after `last`
    };
    const Step steps[] = {
        {"nothing written yet", [] {}, {}},
        {"a round waiting for its commit", [&] { store->save(upstream_round(1, 101)); }, {}},
        {"committed with the interval", [&] { advance(milliseconds(5000)); }, {1}},
        {"read already", [] {}, {}},
        {"committed at once", [&] { store->save(upstream_round(2, 101), true); }, {2}},
        {"acknowledged and committed",
         [&] {
             store->acknowledge(last);
             advance(milliseconds(5000));
         },
         {}},
        {"refused by the file",
         [&] {
             refuse_writes(*store, "outbox");
             store->save(upstream_round(3, 101), true);
         },
         {}},
        {"committed by the retry",
         [&] {
             accept_writes(*store);
             advance(kRetryMin);
         },
         {3}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        std::vector<std::uint32_t> found;
        for (const OutboxRow& row : store->outbox_after(last, 10)) {
            found.push_back(row.seq);
            last = row.id;
        }
        EXPECT_EQ(found, step.found);
    }
}

// A new connection starts over from the first message while the last one's
// acknowledgements wait for their commit: those messages are passed over and
// as many of the next ones given instead.
TEST_F(RoundStoreTest, AcknowledgedMessagesArePassedOverAndTheNextOnesGiven) {
    auto store = make_store(1000, milliseconds(5000), 0, 100);
    for (unsigned n = 1; n <= 5; ++n) store->save(upstream_round(n, 101), true);
    const std::vector<OutboxRow> rows = store->outbox_after(0, 10);
    ASSERT_EQ(rows.size(), 5U);
    store->acknowledge(rows[2].id);
    store->acknowledge(rows[0].id);
    struct Case {
        std::int64_t after;
        std::size_t count;
        std::vector<std::uint32_t> seqs;
    };
    for (const Case& c : {Case{0, 2, {2, 4}}, Case{0, 3, {2, 4, 5}}, Case{0, 10, {2, 4, 5}},
                          Case{rows[0].id, 2, {2, 4}}, Case{rows[1].id, 1, {4}}}) {
        SCOPED_TRACE("after id " + std::to_string(c.after) + ", " + std::to_string(c.count));
        std::vector<std::uint32_t> seqs;
        for (const OutboxRow& row : store->outbox_after(c.after, c.count)) seqs.push_back(row.seq);
        EXPECT_EQ(seqs, c.seqs);
    }
}

// Acknowledgements out of order and with gaps: exactly those messages leave
// with the commit, the ones between them stay.
TEST_F(RoundStoreTest, AcknowledgedMessagesLeaveWithTheCommitAndOnlyThey) {
    auto store = make_store(1000, milliseconds(5000), 0, 100);
    for (unsigned n = 1; n <= 6; ++n) store->save(upstream_round(n, 101), true);
    const std::vector<OutboxRow> rows = store->outbox_after(0, 10);
    ASSERT_EQ(rows.size(), 6U);
    for (const std::size_t i : {4U, 0U, 1U, 3U}) store->acknowledge(rows[i].id);
    store->commit_now();
    std::vector<std::uint32_t> left;
    for (const OutboxRow& row : store->outbox_after(0, 10)) left.push_back(row.seq);
    EXPECT_EQ(left, (std::vector<std::uint32_t>{3, 6}));
    EXPECT_EQ(store->outbox_status().size, 2U);
}

// Over the bound the oldest records go; signals only once no record is left.
TEST_F(RoundStoreTest, OverTheBoundTheOldestRecordsGoFirstAndSignalsLast) {
    {
        auto store = make_store(1000, milliseconds(0), 0, 4);
        store->save(upstream_round(1, 101, {R"({"key":"s1"})"}));
        for (unsigned n = 2; n <= 5; ++n) store->save(upstream_round(n, 101));
        std::vector<std::uint32_t> records;
        std::vector<std::uint32_t> signals;
        for (const OutboxRow& row : store->outbox_after(0, 10))
            (row.kind == MessageKind::Signal ? signals : records).push_back(row.seq);
        EXPECT_EQ(records, (std::vector<std::uint32_t>{3, 4, 5}));
        EXPECT_EQ(signals, (std::vector<std::uint32_t>{1}));
        EXPECT_EQ(store->outbox_status().dropped, 2U);
    }
    auto store = make_store(1000, milliseconds(0), 0, 4);
    EXPECT_EQ(store->outbox_status().dropped, 2U) << "the loss is kept until it is reported";
    store->save({101,
                 "t",
                 {},
                 std::nullopt,
                 false,
                 {R"({"key":"s2"})", R"({"key":"s3"})", R"({"key":"s4"})", R"({"key":"s5"})"}});
    std::vector<std::uint32_t> signals;
    for (const OutboxRow& row : store->outbox_after(0, 10)) {
        EXPECT_EQ(row.kind, MessageKind::Signal) << "every record went before a signal";
        signals.push_back(row.seq);
    }
    EXPECT_EQ(signals, (std::vector<std::uint32_t>{2, 3, 4, 5}));
    EXPECT_EQ(store->outbox_status().dropped, 6U);
}

// A transaction that fails gives its sequence numbers back: no gap upstream.
TEST_F(RoundStoreTest, ARefusedRoundTakesNoSequenceNumber) {
    auto store = make_store(1000, milliseconds(0), 0, 100);
    store->save(upstream_round(1, 101));
    refuse_writes(*store, "outbox");
    store->save(upstream_round(2, 101));
    store->save(upstream_round(3, 101));
    EXPECT_EQ(store->outbox_after(0, 10).size(), 1U);
    accept_writes(*store);
    advance(kRetryMin);
    std::vector<std::uint32_t> seqs;
    for (const OutboxRow& row : store->outbox_after(0, 10)) seqs.push_back(row.seq);
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 2, 3}));
}

// The outbox's counters (sequence numbers, size, loss, newest id) change
// only with a commit: a transaction refused after it has added messages, or
// after the bound has dropped one, leaves them as they were, and its retry
// counts each message once. A refusal at the last step, the pruning, rolls
// the transaction back too: left open, it would hold the file's lock.
TEST_F(RoundStoreTest, ARefusedTransactionLeavesTheOutboxCountersAsTheyWere) {
    struct Case {
        const char* what;
        std::string change;  // refused from the third round's transaction on
    };
    for (const Case& c : {Case{"refused after its messages", "INSERT ON cache"},
                          Case{"refused after the bound dropped one", "INSERT ON upstream_counter"},
                          Case{"refused while pruning", "DELETE ON history"}}) {
        SCOPED_TRACE(c.what);
        start_over();
        auto store = make_store(1000, milliseconds(0), 30, 2);
        // An expired row of the third round's device: its transaction prunes.
        Peek(*store).exec(
            "INSERT INTO history (data_id, time, step, record)"
            " VALUES (102, strftime('%s', '2001-01-01T00:00:00Z'), 0, x'01');");
        store->save(upstream_round(1, 101));
        store->save(upstream_round(2, 101));
        const OutboxStatus before = store->outbox_status();
        ASSERT_EQ(before.size, 2U);

        refuse(*store, c.change);
        store->save(upstream_round(3, 102));
        ASSERT_FALSE(store->status().healthy);
        const OutboxStatus refused = store->outbox_status();
        EXPECT_EQ(refused.size, before.size);
        EXPECT_EQ(refused.oldest, before.oldest);
        EXPECT_EQ(refused.dropped, 0U);
        EXPECT_EQ(refused.newest_id, before.newest_id);
        EXPECT_EQ(store->outbox_dropped(), 0U);
        EXPECT_TRUE(store->outbox_after(before.newest_id, 10).empty());

        accept_writes(*store);
        advance(kRetryMin);
        ASSERT_TRUE(store->status().healthy);
        const OutboxStatus after = store->outbox_status();
        EXPECT_EQ(after.size, 2U);
        EXPECT_EQ(after.dropped, 1U);
        EXPECT_EQ(after.newest_id, before.newest_id + 1);
        EXPECT_EQ(store->outbox_dropped(), 1U);
        const std::vector<Sent> expected = {
            {101, MessageKind::DeviceRecord, 2, text_of(record_of(2))},
            {102, MessageKind::DeviceRecord, 1, text_of(record_of(3))},
        };
        EXPECT_EQ(outbox_of(*store), expected);
    }
}

// The outbox of a new file goes on from the lost one's: ids are not given
// twice and sequence numbers go on (the link's marks and the centre's
// duplicate check stay right), and the messages lost with the file are
// counted; one the broker had acknowledged is not.
TEST_F(RoundStoreTest, ANewFileGoesOnWithTheLostOnesOutboxNumbers) {
    {
        auto store = make_store(1000, milliseconds(0), 0, 100);
        store->save(upstream_round(1, 101));
        store->save(upstream_round(2, 101));
        const std::vector<OutboxRow> sent = store->outbox_after(0, 10);
        ASSERT_EQ(sent.size(), 2U);
        store->acknowledge(sent[0].id);
        ASSERT_EQ(::unlink(path_.c_str()), 0);
        ::unlink((path_ + "-wal").c_str());
        store->save(upstream_round(3, 101));
        const std::vector<OutboxRow> rows = store->outbox_after(0, 10);
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].seq, 3U);
        EXPECT_GT(rows[0].id, sent[1].id);
        EXPECT_EQ(store->outbox_status().dropped, 1U) << "message 2 went with the file";
        EXPECT_TRUE(store->outbox_after(sent[1].id, 10).size() == 1U);
    }
    auto store = make_store(1000, milliseconds(0), 0, 100);  // the counters were written
    EXPECT_EQ(store->outbox_status().dropped, 1U);
    store->save(upstream_round(4, 101));
    const std::vector<OutboxRow> rows = store->outbox_after(0, 10);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[1].seq, 4U);
    EXPECT_EQ(rows[1].id, rows[0].id + 1);
}

}  // namespace
}  // namespace monitor

namespace monitor {
namespace {

// A window of a device's history: found from its start time among rows of
// two interleaved devices, with the rounds still waiting for their commit,
// oldest first, and thinned evenly to at most the rows asked for.
TEST_F(RoundStoreTest, HistoryWindowsFromTheFileAndTheRoundsWaitingForTheirCommit) {
    auto store = make_store(1000, milliseconds(60000));
    const auto time_of = [](unsigned n) {
        return TimeText::utc_at(1714564800 + static_cast<std::time_t>(n));  // 2024-05-01T12:00:00Z
    };
    std::vector<StoredRound> device_101;
    for (unsigned n = 0; n < 40; ++n) {
        for (const unsigned id : {101U, 102U}) {
            RoundRows rows{id, time_of(n), {record_of(n + id)}, std::nullopt};
            if (id == 101) device_101.push_back({rows.time, rows.history.front()});
            store->save(std::move(rows));
        }
        if (n == 29) store->commit_now();  // the last ten wait in memory
    }
    const auto times = [](const std::vector<StoredRound>& rows) {
        std::vector<std::string> out;
        for (const StoredRound& r : rows) out.push_back(r.time);
        return out;
    };
    struct Case {
        unsigned from;  // seconds after the first round
        std::size_t max_rows;
        std::size_t first;  // index of the first row expected
        std::size_t count;
        bool thinned;
    };
    for (const Case& c : {Case{0, 1000, 0, 40, false}, Case{25, 1000, 25, 15, false},
                          Case{35, 1000, 35, 5, false}, Case{40, 1000, 0, 0, false},
                          Case{10, 30, 10, 30, false}, Case{0, 10, 0, 10, true},
                          Case{20, 7, 20, 7, true}}) {
        SCOPED_TRACE("from +" + std::to_string(c.from) + " s, at most " +
                     std::to_string(c.max_rows));
        const HistoryWindow window = test_support::read_whole_window(*store, 101, time_of(c.from), c.max_rows);
        EXPECT_EQ(window.thinned, c.thinned);
        ASSERT_EQ(window.rows.size(), c.count) << ::testing::PrintToString(times(window.rows));
        if (c.count == 0) continue;
        EXPECT_EQ(window.rows.front().time, device_101[c.first].time);
        EXPECT_EQ(window.rows.front().record, device_101[c.first].record);
        EXPECT_EQ(std::adjacent_find(window.rows.begin(), window.rows.end(),
                                     [](const auto& a, const auto& b) { return a.time >= b.time; }),
                  window.rows.end())
            << "oldest first, no row twice";
        if (!c.thinned) {
            const std::vector<StoredRound> expected(
                device_101.begin() + static_cast<long>(c.first),
                device_101.begin() + static_cast<long>(c.first + c.count));
            EXPECT_EQ(times(window.rows), times(expected));
        }
        // Thinned or not, the newest round of the window is in it.
        EXPECT_EQ(window.rows.back().time, device_101.back().time);
    }
}

// The page reads a window a slice at a time with the loop's work between
// slices: slices of any size give the rows a whole read gives, and rounds
// committed between two slices are neither lost nor read twice.
TEST_F(RoundStoreTest, AWindowReadInSlicesIsTheWindowReadWhole) {
    const auto time_of = [](unsigned n) {
        return TimeText::utc_at(1714564800 + static_cast<std::time_t>(n));  // 2024-05-01T12:00:00Z
    };
    struct Case {
        std::size_t slice;
        std::size_t max_rows;
        bool commit_between;  // the rounds waiting are committed after the first slice
    };
    // Thinned, the rows are those of the ids at the first slice: a commit
    // between slices is left out of those cases.
    for (const Case& c : {Case{1, 1000, false}, Case{7, 1000, true}, Case{1000, 1000, true},
                          Case{3, 10, false}, Case{2, 7, false}}) {
        SCOPED_TRACE("slices of " + std::to_string(c.slice) + ", at most " +
                     std::to_string(c.max_rows) + (c.commit_between ? ", a commit between" : ""));
        for (const char* tail : {"", "-wal", "-shm"}) ::unlink((path_ + tail).c_str());
        auto store = make_store(1000, milliseconds(60000));
        std::vector<std::string> stored;
        for (unsigned n = 0; n < 40; ++n) {
            for (const unsigned id : {101U, 102U}) store->save({id, time_of(n), {record_of(n + id)}, std::nullopt});
            stored.push_back(time_of(n));
            if (n == 29) store->commit_now();  // the last ten wait in memory
        }
        std::vector<std::string> whole;
        for (const StoredRound& r : test_support::read_whole_window(*store, 101, time_of(5), c.max_rows).rows)
            whole.push_back(r.time);

        WindowPlace place(101, 1714564800 + 5, c.max_rows);
        std::vector<std::string> sliced;
        std::vector<Record> records;
        for (int slice = 0; !place.done; ++slice) {
            ASSERT_LT(slice, 100) << "the window never ended";
            store->read_window(place, c.slice, [&](std::int64_t time, const Record& record, bool) {
                sliced.push_back(TimeText::utc_at(static_cast<std::time_t>(time)));
                records.push_back(record);
            });
            if (slice == 0 && c.commit_between) store->commit_now();
        }
        EXPECT_EQ(place.sampled(), c.max_rows < 35);
        EXPECT_EQ(sliced, whole);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto at = std::find(stored.begin(), stored.end(), sliced[i]) - stored.begin();
            EXPECT_EQ(records[i], record_of(static_cast<unsigned>(at) + 101)) << sliced[i];
        }
    }
}

}  // namespace
}  // namespace monitor
