#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "monitor/store/rows.h"
#include "monitor/store/sqlite_file.h"

namespace monitor {

// The history (one row per stored record, by data id, in the order written)
// and the cache (the last published record per data id, restored at start):
// their tables, their writes inside the file's transaction, the retention
// that prunes the history a little at each write, and the reads.
class HistoryTable {
public:
    explicit HistoryTable(SqliteFile& file) : file_(file) {}
    HistoryTable(const HistoryTable&) = delete;
    HistoryTable& operator=(const HistoryTable&) = delete;

    // History older than this many days is deleted a little at each write
    // (0: kept for ever); the cache is never pruned.
    void keep_days(double days) { retention_days_ = days; }

    // Tables and write statements; false when a step fails, the tables made
    // whole or not at all.
    bool set_up();

    // Inside the file's transaction: begin() first, then the rounds' history
    // rows, their cache entries, and prune() last.
    void begin() { written_ids_.clear(); }
    bool add(const RoundRows& round);
    bool write_cache(const RoundRows& round);
    // A few of the oldest expired rows of each data id written since begin().
    bool prune();

    // Throws DatabaseError when the cache cannot be read; a file whose
    // tables are not made yet has none.
    std::optional<Record> cached(unsigned data_id);

    // A device's history rows stored at or after `from` (UTC text), oldest
    // first; past `max_rows`, that many spread evenly over the rows. Only
    // index lookups find the window, so its cost does not grow with the
    // history kept before it. Throws DatabaseError when it cannot be read.
    HistoryWindow history_since(unsigned data_id, const std::string& from, std::size_t max_rows);

private:
    SqliteFile& file_;
    double retention_days_ = 0;
    std::vector<unsigned> written_ids_;  // data ids of the current transaction
    SqliteFile::Statement insert_history_;
    SqliteFile::Statement upsert_cache_;
    SqliteFile::Statement oldest_expired_;
    SqliteFile::Statement prune_;
};

}  // namespace monitor
