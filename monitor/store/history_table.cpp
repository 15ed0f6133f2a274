#include "monitor/store/history_table.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include "monitor/base/time_text.h"
#include "monitor/store/history_format.h"

namespace monitor {
namespace {

#define HISTORY_COLUMNS                                                      \
    "(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"                     \
    " time INTEGER NOT NULL," /* seconds since 1970, UTC */                  \
    " step INTEGER NOT NULL," /* 0: a whole record, n: the nth change of its group */ \
    " record BLOB NOT NULL," RESTORED_COLUMN ")"
// 1: a record restored from the cache at a start, its time the one it was
// measured at; 0: a polled round.
#define RESTORED_COLUMN " restored INTEGER NOT NULL DEFAULT 0"
#define CACHE_TABLE                                                          \
    "CREATE TABLE IF NOT EXISTS cache (data_id INTEGER PRIMARY KEY,"         \
    " type_id INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);"
#define HISTORY_INDEX "CREATE INDEX IF NOT EXISTS history_by_device ON history (data_id, id);"
#define VERSION_AND_COMMIT "PRAGMA user_version = 2; COMMIT;"

// In one transaction, so a start on a full disk leaves no half-made schema.
constexpr const char* kSchema = "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS history " HISTORY_COLUMNS
                                ";" HISTORY_INDEX CACHE_TABLE VERSION_AND_COMMIT;
// A file of whole rows with UTC texts as times: each row a group of its
// own, ids and bytes kept, in the transaction that makes the new table.
constexpr const char* kConvertWholeRows =
    "BEGIN IMMEDIATE; DROP INDEX IF EXISTS history_by_device;"
    " ALTER TABLE history RENAME TO history_whole; CREATE TABLE history " HISTORY_COLUMNS ";"
    " INSERT INTO history (id, data_id, time, step, record) SELECT id, data_id,"
    " coalesce(CAST(strftime('%s', time) AS INTEGER), 0), 0, record FROM history_whole ORDER BY id;"
    " DROP TABLE history_whole;" HISTORY_INDEX CACHE_TABLE VERSION_AND_COMMIT;
// A file of changes without the restore mark: the column added (no row is
// rewritten, each reads as polled), in one transaction.
constexpr const char* kAddRestoredMark =
    "BEGIN IMMEDIATE; ALTER TABLE history ADD COLUMN" RESTORED_COLUMN ";" VERSION_AND_COMMIT;

static_assert(history_format::kVersion == 2, "the schema above writes user_version 2");

// The rows a prune looks at: whole groups among them go, at most about 128
// rows, and always one when two are there.
constexpr std::int64_t kPruneRows = 128 + kGroupRows;
// Group batches deleted at one write while the file is over its size bound.
constexpr int kSizePrunes = 4;

std::int64_t seconds_of(const std::string& utc) {
    const std::optional<std::time_t> t = TimeText::parse_utc(utc);
    return t ? static_cast<std::int64_t>(*t) : 0;
}

}  // namespace

bool HistoryTable::set_up() {
    int version = 0;
    bool has_history = false;
    if (!file_.query("PRAGMA user_version;",
                     [&](sqlite3_stmt* s) { version = sqlite3_column_int(s, 0); }) ||
        !file_.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'history';",
                     [&](sqlite3_stmt*) { has_history = true; }))
        return false;
    // A file already in this form is opened without a write: a full disk
    // does not keep it from opening.
    const bool made = has_history && version >= history_format::kVersion;
    const char* const conversion = !has_history ? kSchema
                                   : version == 0 ? kConvertWholeRows
                                                  : kAddRestoredMark;
    return (made || file_.exec(conversion)) &&
           file_.prepare("INSERT INTO history (data_id, time, step, record, restored)"
                         " VALUES (?1, ?2, ?3, ?4, ?5);",
                         insert_history_) &&
           file_.prepare(
               "INSERT INTO cache (data_id, type_id, time, record) VALUES (?1, ?2, ?3, ?4)"
               " ON CONFLICT (data_id) DO UPDATE SET type_id = excluded.type_id,"
               " time = excluded.time, record = excluded.record;",
               upsert_cache_) &&
           file_.prepare("SELECT time < ?2 FROM history WHERE data_id = ?1 ORDER BY id LIMIT 1;",
                         oldest_expired_) &&
           file_.prepare("SELECT id, step, time FROM history WHERE data_id = ?1 ORDER BY id"
                         " LIMIT ?2;",
                         oldest_rows_) &&
           file_.prepare("DELETE FROM history WHERE data_id = ?1 AND id < ?2;", delete_before_) &&
           file_.prepare("SELECT (page_count - freelist_count) * page_size"
                         " FROM pragma_page_count(), pragma_freelist_count(), pragma_page_size();",
                         used_bytes_) &&
           file_.prepare("SELECT data_id FROM history ORDER BY id LIMIT 1;", oldest_device_);
}

void HistoryTable::begin() {
    written_ids_.clear();
    pending_ends_.clear();
}

bool HistoryTable::add(const RoundRows& round) {
    const auto data_id = static_cast<sqlite3_int64>(round.data_id);
    if (std::find(written_ids_.begin(), written_ids_.end(), round.data_id) == written_ids_.end())
        written_ids_.push_back(round.data_id);
    const std::int64_t time = seconds_of(round.time);
    for (const Record& record : round.history) {
        const auto pending = pending_ends_.find(round.data_id);
        const auto committed = committed_ends_.find(round.data_id);
        const ChainEnd* end = pending != pending_ends_.end()       ? &pending->second
                              : committed != committed_ends_.end() ? &committed->second
                                                                   : nullptr;
        std::int64_t step = 0;
        const Record row = next_row(end, record, time, step);
        sqlite3_stmt* s = insert_history_.get();
        sqlite3_bind_int64(s, 1, data_id);
        sqlite3_bind_int64(s, 2, time);
        sqlite3_bind_int64(s, 3, step);
        bind_record(s, 4, row);
        sqlite3_bind_int(s, 5, round.restored ? 1 : 0);
        if (!file_.run(s)) return false;
        // Kept in the transaction's own buffer: no allocation a round.
        ChainEnd& written = pending_ends_[round.data_id];
        written.record.assign(record.begin(), record.end());
        written.step = step;
        written.time = time;
    }
    return true;
}

void HistoryTable::adopt() {
    for (auto& [data_id, end] : pending_ends_) committed_ends_[data_id] = std::move(end);
    pending_ends_.clear();
}

bool HistoryTable::write_cache(const RoundRows& round) {
    const auto data_id = static_cast<sqlite3_int64>(round.data_id);
    sqlite3_stmt* s = upsert_cache_.get();
    sqlite3_bind_int64(s, 1, data_id);
    sqlite3_bind_int(s, 2, round.cache->type_id);
    bind_text(s, 3, round.time);
    bind_record(s, 4, round.cache->record);
    return file_.run(s);
}

// A few of the oldest expired groups of each device written to: enough to
// keep pace with the rows coming in, never a long pause in polling.
bool HistoryTable::prune() {
    if (retention_days_ > 0) {
        const std::int64_t cutoff = static_cast<std::int64_t>(std::time(nullptr)) -
                                    static_cast<std::int64_t>(retention_days_ * 86400);
        for (const unsigned data_id : written_ids_) {
            // Most commits find nothing expired: one row read says so.
            sqlite3_stmt* oldest = oldest_expired_.get();
            sqlite3_bind_int64(oldest, 1, static_cast<sqlite3_int64>(data_id));
            sqlite3_bind_int64(oldest, 2, cutoff);
            const int rc = sqlite3_step(oldest);
            const bool expired = rc == SQLITE_ROW && sqlite3_column_int(oldest, 0) != 0;
            sqlite3_reset(oldest);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                file_.note_error();
                return false;
            }
            bool deleted = false;
            if (expired && !delete_groups(data_id, cutoff, deleted)) return false;
        }
    }
    return max_bytes_ == 0 || prune_to_size();
}

// The oldest groups of the device with the oldest row, while the pages in
// use are over the bound. Freed pages are reused, so the file stops growing
// about there.
bool HistoryTable::prune_to_size() {
    for (int i = 0; i < kSizePrunes; ++i) {
        std::uint64_t used = 0;
        std::optional<unsigned> oldest;
        if (!file_.each_row(used_bytes_.get(),
                            [&](sqlite3_stmt* s) {
                                used = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
                            }) ||
            !file_.each_row(oldest_device_.get(), [&](sqlite3_stmt* s) {
                oldest = static_cast<unsigned>(sqlite3_column_int64(s, 0));
            }))
            return false;
        if (used <= max_bytes_ || !oldest) return true;
        bool deleted = false;
        if (!delete_groups(*oldest, std::numeric_limits<std::int64_t>::max(), deleted)) return false;
        if (!deleted) return true;  // its newest group stays: there is nothing else to go
    }
    return true;
}

// The device's oldest whole groups whose rows are all older than `cutoff`,
// among its oldest rows: a change never outlives the whole record it is
// read from. Times grow with ids, so a group whose last row is expired is.
bool HistoryTable::delete_groups(unsigned data_id, std::int64_t cutoff, bool& deleted) {
    sqlite3_stmt* rows = oldest_rows_.get();
    sqlite3_bind_int64(rows, 1, static_cast<sqlite3_int64>(data_id));
    sqlite3_bind_int64(rows, 2, kPruneRows);
    sqlite3_int64 cut = 0;
    bool before_expired = false;
    bool first = true;
    if (!file_.each_row(rows, [&](sqlite3_stmt* s) {
            if (!first && sqlite3_column_int64(s, 1) == 0 && before_expired)
                cut = sqlite3_column_int64(s, 0);
            before_expired = sqlite3_column_int64(s, 2) < cutoff;
            first = false;
        }))
        return false;
    if (cut == 0) return true;
    sqlite3_stmt* s = delete_before_.get();
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(data_id));
    sqlite3_bind_int64(s, 2, cut);
    if (!file_.run(s)) return false;
    deleted = true;
    return true;
}

std::optional<CacheEntry> HistoryTable::cached(unsigned data_id) {
    SqliteFile::Statement select;
    if (!file_.prepare("SELECT time, record FROM cache WHERE data_id = ?1;", select)) {
        // No cache table yet: nothing cached.
        if (file_.result() == SQLITE_ERROR && !file_.ready()) return std::nullopt;
        throw file_.failure("cannot be read");
    }
    sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(data_id));
    const int rc = sqlite3_step(select.get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) {
        file_.note_error();
        throw file_.failure("cannot be read");
    }
    const auto* time = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
    return CacheEntry{time != nullptr ? time : "", column_record(select.get(), 1)};
}

bool HistoryTable::prepare_reads() {
    if (window_group_rows_) return true;  // the last of them
    // Every statement is an index seek or a bounded scan: the cost does not
    // grow with the history kept, which may be months of rounds.
    return file_.prepare("SELECT id, time, step, record, restored FROM history WHERE data_id = ?1"
                         " AND id >= ?2 ORDER BY id LIMIT 1;",
                         window_at_) &&
           file_.prepare("SELECT max(id) FROM history WHERE data_id = ?1;", window_newest_) &&
           file_.prepare("SELECT count(*) FROM (SELECT 1 FROM history WHERE data_id = ?1"
                         " AND id >= ?2 LIMIT ?3);",
                         window_more_than_) &&
           file_.prepare("SELECT id FROM history WHERE data_id = ?1 AND id <= ?2"
                         " ORDER BY id DESC LIMIT 1 OFFSET ?3;",
                         window_group_start_) &&
           file_.prepare("SELECT id, step, record FROM history WHERE data_id = ?1 AND id >= ?2"
                         " AND id <= ?3 ORDER BY id;",
                         window_group_rows_);
}

void HistoryTable::read_window(WindowPlace& place, std::size_t rows, const RowVisit& visit) {
    if (place.file_done) return;
    if (!file_.ready() || place.file_rows == 0) {
        place.file_done = true;
        return;
    }
    if (!prepare_reads()) throw file_.failure("history cannot be read");
    sqlite3_stmt* const at = window_at_.get();
    sqlite3_stmt* const newest = window_newest_.get();
    sqlite3_stmt* const more_than = window_more_than_.get();
    sqlite3_stmt* const group_start = window_group_start_.get();
    sqlite3_stmt* const group_rows = window_group_rows_.get();
    // None is left stepping between two slices: the loop's writes go on
    // in between.
    struct Reset {
        std::array<sqlite3_stmt*, 5> all;
        ~Reset() {
            for (sqlite3_stmt* s : all) sqlite3_reset(s);
        }
    } const reset{{at, newest, more_than, group_start, group_rows}};
    for (sqlite3_stmt* s : reset.all) {
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(place.data_id));
    }
    const auto step_row = [&](sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        file_.note_error();
        throw file_.failure("history cannot be read");
    };
    // Rows are read back through one chain: the window's rows come in id
    // order, so a row of the group read last goes on from there.
    RecordChain& chain = place.chain;
    const auto record_at = [&](sqlite3_int64 id, std::int64_t step) -> const Record* {
        sqlite3_int64 first = id;
        if (step > 0) {
            sqlite3_reset(group_start);
            sqlite3_bind_int64(group_start, 2, id);
            sqlite3_bind_int64(group_start, 3, step);
            if (!step_row(group_start)) return nullptr;  // its whole record is gone
            first = sqlite3_column_int64(group_start, 0);
            if (chain.step() >= 0 && place.chain_at >= first && place.chain_at < id)
                first = place.chain_at + 1;
        }
        sqlite3_reset(group_rows);
        sqlite3_bind_int64(group_rows, 2, first);
        sqlite3_bind_int64(group_rows, 3, id);
        const Record* record = nullptr;
        while (step_row(group_rows)) {
            place.chain_at = sqlite3_column_int64(group_rows, 0);
            record = chain.next(sqlite3_column_int64(group_rows, 1),
                                static_cast<const unsigned char*>(sqlite3_column_blob(group_rows, 2)),
                                static_cast<std::size_t>(sqlite3_column_bytes(group_rows, 2)));
        }
        return place.chain_at == id ? record : nullptr;
    };
    struct Found {
        sqlite3_int64 id;
        std::int64_t time;
    };
    // A row stored while the clock stood before `from` (it was set back)
    // is found but not taken.
    const auto first_at = [&](sqlite3_int64 id, bool take) -> std::optional<Found> {
        sqlite3_reset(at);
        sqlite3_bind_int64(at, 2, id);
        if (!step_row(at)) return std::nullopt;
        const Found f{sqlite3_column_int64(at, 0), sqlite3_column_int64(at, 1)};
        if (take && f.time >= place.from) {
            const std::int64_t step = sqlite3_column_int64(at, 2);
            const Record* record = nullptr;
            if (step == 0) {  // a whole record: no other row needed
                place.chain_at = f.id;
                record = chain.next(0, static_cast<const unsigned char*>(sqlite3_column_blob(at, 3)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(at, 3)));
            } else {
                record = record_at(f.id, step);
            }
            if (record != nullptr) visit(f.time, *record, sqlite3_column_int(at, 4) != 0);
        }
        return f;
    };
    if (!place.started) {
        place.started = true;
        if (!step_row(newest) || sqlite3_column_type(newest, 0) == SQLITE_NULL) {
            place.file_done = true;  // no rows
            return;
        }
        const sqlite3_int64 last = sqlite3_column_int64(newest, 0);
        // Row ids grow with time: the smallest id whose row is not older
        // than `from`, by bisection.
        sqlite3_int64 low = 0;
        sqlite3_int64 high = last + 1;
        while (low < high) {
            const sqlite3_int64 mid = low + (high - low) / 2;
            const std::optional<Found> f = first_at(mid, false);
            if (!f || f->time >= place.from) {
                high = mid;
            } else {
                low = f->id + 1;
            }
        }
        const std::optional<Found> first = first_at(low, false);
        if (!first) {
            place.file_done = true;
            return;
        }
        sqlite3_bind_int64(more_than, 2, first->id);
        sqlite3_bind_int64(more_than, 3, static_cast<sqlite3_int64>(place.file_rows) + 1);
        step_row(more_than);
        place.thinned =
            static_cast<std::size_t>(sqlite3_column_int64(more_than, 0)) > place.file_rows;
        // Thinned: the rows nearest to evenly spaced ids, the newest included.
        place.stride = place.thinned && place.file_rows > 1
                           ? static_cast<double>(last - first->id) /
                                 static_cast<double>(place.file_rows - 1)
                           : 0.0;
        place.first = first->id;
        place.next = first->id;
    }
    for (std::size_t n = 0; n < rows; ++n) {
        if (place.taken >= place.file_rows) {
            place.file_done = true;
            return;
        }
        place.next = std::max(place.next, place.first + static_cast<std::int64_t>(
                                                            place.stride *
                                                            static_cast<double>(place.taken)));
        const std::optional<Found> f = first_at(place.next, true);
        ++place.taken;
        if (!f) {
            place.file_done = true;
            return;
        }
        place.next = f->id + 1;
    }
}

}  // namespace monitor
