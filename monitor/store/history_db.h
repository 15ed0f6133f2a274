#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "monitor/store/rows.h"

struct sqlite3;
struct sqlite3_stmt;

namespace monitor {

// The database cannot be opened at start; the host refuses to run without one.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The host's SQLite file: the history (one row per completed round) and the
// cache (the last published record per data id, restored at start). The
// write statements, and the outbox's reads, are prepared once the tables
// exist and kept.
class DbFile {
public:
    // Throws DatabaseError when the file cannot be opened for writing at all:
    // folder missing, no permission, read-only file system. `note` hears what
    // people should know once (no WAL journal on this file system).
    explicit DbFile(const std::string& path,
                    std::function<void(const std::string& line)> note = {});
    ~DbFile();
    DbFile(const DbFile&) = delete;
    DbFile& operator=(const DbFile&) = delete;

    const std::string& path() const { return path_; }
    bool ready() const { return commit_ != nullptr; }
    // Why the last step failed, as SQLite words it.
    const std::string& error() const { return error_; }
    // The last failure may pass by itself: the disk full, an I/O error,
    // another connection holding the lock.
    bool fault_may_pass() const;
    DatabaseError failure(const std::string& what) const;

    // WAL journal, tables and write statements; once done, does nothing.
    // False, with nothing half-made, when a step fails.
    bool set_up();

    // History older than this many days is deleted a little at each write
    // (0: kept for ever); the cache is never pruned.
    void keep_days(double days) { retention_days_ = days; }

    // Keeps an outbox of upstream messages, at most `limit` of them (the
    // oldest records go first, signals last). Before set_up().
    void use_outbox(std::size_t limit) { outbox_limit_ = limit; }
    bool has_outbox() const { return outbox_limit_ != 0; }

    // Writes the rounds [first, last) in one transaction, with their outbox
    // messages and the deletion of the acknowledged ones; on failure rolls
    // it back and returns false. Only the newest cache entry of each data id
    // is written: the ones before it would be overwritten in the same
    // transaction anyway.
    template <class It>
    bool write(It first, It last, const std::vector<std::int64_t>& acknowledged = {}) {
        if (!begin()) return false;
        std::vector<const RoundRows*> newest_cache;
        for (; first != last; ++first) {
            if (!add_history(*first) || !add_outbox(*first)) return abandon();
            if (first->cache) note_cache(newest_cache, *first);
        }
        for (const RoundRows* round : newest_cache) {
            if (!upsert_cache(*round)) return abandon();
        }
        if (!settle_outbox(acknowledged)) return abandon();
        return prune() && commit();
    }

    // Outbox messages after `id`, oldest first, at most `count`; nothing is
    // read when no message newer than `id` was committed.
    std::vector<OutboxRow> outbox_after(std::int64_t id, std::size_t count);
    OutboxStatus outbox_status();
    // Messages the bound removed, ever.
    std::uint64_t outbox_dropped() const { return dropped_; }
    // Messages added by the last successful write.
    std::size_t outbox_added() const { return outbox_added_; }
    // Per device with a cache entry: its record and the last record sequence number.
    std::vector<LastRecord> last_records();

    // Throws DatabaseError when the cache cannot be read; a file whose
    // tables are not made yet has none.
    std::optional<Record> cached(unsigned data_id);

    // A device's history rows stored at or after `from` (UTC text), oldest
    // first; past `max_rows`, that many spread evenly over the rows. Only
    // index lookups find the window, so its cost does not grow with the
    // history kept before it. Throws DatabaseError when it cannot be read.
    HistoryWindow history_since(unsigned data_id, const std::string& from, std::size_t max_rows);

private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    struct Finalize {
        void operator()(sqlite3_stmt* s) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

    bool check_journal();
    bool exec(const char* sql);
    bool prepare(const char* sql, Statement& into);
    bool run(sqlite3_stmt* s);
    void note_error();
    bool begin();
    bool add_history(const RoundRows& round);
    static void note_cache(std::vector<const RoundRows*>& newest, const RoundRows& round);
    bool upsert_cache(const RoundRows& round);
    bool prune();
    bool commit();
    bool abandon();
    bool set_up_outbox();
    bool add_outbox(const RoundRows& round);
    bool insert_message(const RoundRows& round, MessageKind kind, int type_id, const void* body,
                        std::size_t size, bool text);
    bool settle_outbox(const std::vector<std::int64_t>& acknowledged);
    bool trim_outbox(MessageKind kind, std::size_t count);
    template <class Row>
    bool query(const char* sql, Row row);
    template <class Row>
    bool each_row(sqlite3_stmt* s, Row row);

    std::string path_;
    std::function<void(const std::string& line)> note_;
    std::string error_;
    int result_ = 0;
    bool journal_checked_ = false;
    double retention_days_ = 0;
    std::vector<unsigned> written_ids_;  // data ids of the current transaction
    // Statements go before the connection they belong to.
    std::unique_ptr<sqlite3, Close> db_;
    Statement insert_history_;
    Statement upsert_cache_;
    Statement oldest_expired_;
    Statement prune_;
    Statement begin_;
    Statement rollback_;
    Statement commit_;

    // The outbox; its counters are the committed ones, and a transaction
    // works on copies adopted at commit.
    using SeqKey = std::pair<unsigned, int>;
    std::size_t outbox_limit_ = 0;
    std::map<SeqKey, std::uint32_t> seq_;
    std::map<SeqKey, std::uint32_t> txn_seq_;
    std::size_t outbox_size_ = 0;
    std::size_t txn_size_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t txn_dropped_ = 0;
    std::size_t txn_added_ = 0;
    std::size_t outbox_added_ = 0;
    std::int64_t newest_id_ = 0;  // no committed message is newer
    std::int64_t txn_newest_id_ = 0;
    Statement insert_outbox_;
    Statement delete_message_;
    Statement trim_outbox_;
    Statement save_seq_;
    Statement save_dropped_;
    Statement select_outbox_;
    Statement oldest_message_;
};

}  // namespace monitor
