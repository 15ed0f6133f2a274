#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitor/store/record_codec.h"
#include "monitor/store/rows.h"
#include "monitor/store/sqlite_file.h"
#include "monitor/store/window_place.h"

namespace monitor {

// The history (one row per stored record, by data id, in the order written,
// each a whole record or the change from the row before it: record_codec.h)
// and the cache (the last published record per data id, restored at start):
// their tables, their writes inside the file's transaction, the retention
// that prunes the history a little at each write, whole groups at a time,
// and the reads.
class HistoryTable {
public:
    explicit HistoryTable(SqliteFile& file) : file_(file) {}
    HistoryTable(const HistoryTable&) = delete;
    HistoryTable& operator=(const HistoryTable&) = delete;

    // History older than this many days is deleted a little at each write
    // (0: kept for ever); the cache is never pruned.
    void keep_days(double days) { retention_days_ = days; }
    // Past this many bytes of used pages the oldest groups go, a few at each
    // write, whichever device they belong to (0: no bound).
    void keep_bytes(std::uint64_t bytes) { max_bytes_ = bytes; }

    // Tables and write statements; false when a step fails, the tables made
    // whole or not at all. A file of whole rows is converted in the same
    // transaction: each row becomes a group of its own, nothing is lost.
    bool set_up();

    // Inside the file's transaction: begin() first, then the rounds' history
    // rows, their cache entries, and prune() last; adopt() once committed.
    void begin();
    bool add(const RoundRows& round);
    bool write_cache(const RoundRows& round);
    // A few of the oldest expired rows of each data id written since begin().
    bool prune();
    // The rows written are the ones the next changes are taken from.
    void adopt();

    // Throws DatabaseError when the cache cannot be read; a file whose
    // tables are not made yet has none.
    std::optional<CacheEntry> cached(unsigned data_id);

    // A device's history rows stored at or after `place.from`, oldest first;
    // past `place.file_rows`, that many spread evenly over the rows; a row
    // that cannot be read back (its group damaged) is left out. A slice at a
    // time: the next `rows` rows after those `place` was given, each handed
    // to `visit`; `place.file_done` once the window is read. Only index
    // lookups find the window, so its cost does not grow with the history
    // kept before it. Throws DatabaseError when it cannot be read.
    void read_window(WindowPlace& place, std::size_t rows, const RowVisit& visit);

private:
    bool prepare_reads();

    SqliteFile& file_;
    bool delete_groups(unsigned data_id, std::int64_t cutoff, bool& deleted);
    bool prune_to_size();

    double retention_days_ = 0;
    std::uint64_t max_bytes_ = 0;
    std::vector<unsigned> written_ids_;  // data ids of the current transaction
    // Each device's last row as committed, and as the open transaction left
    // it: a transaction rolled back leaves the next change taken from the
    // row that is really there.
    std::map<unsigned, ChainEnd> committed_ends_;
    std::map<unsigned, ChainEnd> pending_ends_;
    SqliteFile::Statement insert_history_;
    SqliteFile::Statement upsert_cache_;
    SqliteFile::Statement oldest_expired_;
    SqliteFile::Statement oldest_rows_;
    SqliteFile::Statement delete_before_;
    SqliteFile::Statement used_bytes_;
    SqliteFile::Statement oldest_device_;
    // The window's reads, prepared at the first.
    SqliteFile::Statement window_at_;            // the device's first row at or after an id
    SqliteFile::Statement window_newest_;
    SqliteFile::Statement window_more_than_;     // whether more than ?3 rows start at an id
    SqliteFile::Statement window_group_start_;   // the id ?3 rows of the device before ?2
    SqliteFile::Statement window_group_rows_;    // the device's rows from ?2 to ?3
};

}  // namespace monitor
