#include "monitor/store/history_table.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>

#include "monitor/base/time_text.h"

namespace monitor {
namespace {

// In one transaction, so a start on a full disk leaves no half-made schema.
constexpr const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS history ("
    "  id INTEGER PRIMARY KEY,"
    "  data_id INTEGER NOT NULL,"
    "  time TEXT NOT NULL,"
    "  record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_by_device ON history (data_id, id);"
    "CREATE TABLE IF NOT EXISTS cache ("
    "  data_id INTEGER PRIMARY KEY,"
    "  type_id INTEGER NOT NULL,"
    "  time TEXT NOT NULL,"
    "  record BLOB NOT NULL);"
    "COMMIT;";

}  // namespace

bool HistoryTable::set_up() {
    return file_.exec(kSchema) &&
           file_.prepare("INSERT INTO history (data_id, time, record) VALUES (?1, ?2, ?3);",
                         insert_history_) &&
           file_.prepare(
               "INSERT INTO cache (data_id, type_id, time, record) VALUES (?1, ?2, ?3, ?4)"
               " ON CONFLICT (data_id) DO UPDATE SET type_id = excluded.type_id,"
               " time = excluded.time, record = excluded.record;",
               upsert_cache_) &&
           file_.prepare("SELECT time < ?2 FROM history WHERE data_id = ?1 ORDER BY id LIMIT 1;",
                         oldest_expired_) &&
           // Of the device's 128 oldest rows, those past the cut-off: rows come
           // in time order, so an expired backlog shrinks faster than rows come.
           file_.prepare(
               "DELETE FROM history WHERE id IN (SELECT id FROM (SELECT id, time FROM history"
               " WHERE data_id = ?1 ORDER BY id LIMIT 128) WHERE time < ?2);",
               prune_);
}

bool HistoryTable::add(const RoundRows& round) {
    const auto data_id = static_cast<sqlite3_int64>(round.data_id);
    if (std::find(written_ids_.begin(), written_ids_.end(), round.data_id) == written_ids_.end())
        written_ids_.push_back(round.data_id);
    for (const Record& record : round.history) {
        sqlite3_stmt* s = insert_history_.get();
        sqlite3_bind_int64(s, 1, data_id);
        bind_text(s, 2, round.time);
        bind_record(s, 3, record);
        if (!file_.run(s)) return false;
    }
    return true;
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

// A few of the oldest expired rows of each device written to: enough to keep
// pace with the rows coming in, never a long pause in polling. Times are UTC
// text, which sorts as the moments do.
bool HistoryTable::prune() {
    if (retention_days_ <= 0) return true;
    const std::string cutoff =
        TimeText::utc_at(std::time(nullptr) - static_cast<std::time_t>(retention_days_ * 86400));
    for (const unsigned data_id : written_ids_) {
        // Most commits find nothing expired: one row read says so.
        sqlite3_stmt* oldest = oldest_expired_.get();
        sqlite3_bind_int64(oldest, 1, static_cast<sqlite3_int64>(data_id));
        bind_text(oldest, 2, cutoff);
        const int rc = sqlite3_step(oldest);
        const bool expired = rc == SQLITE_ROW && sqlite3_column_int(oldest, 0) != 0;
        sqlite3_reset(oldest);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            file_.note_error();
            return false;
        }
        if (!expired) continue;
        sqlite3_stmt* s = prune_.get();
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(data_id));
        bind_text(s, 2, cutoff);
        if (!file_.run(s)) return false;
    }
    return true;
}

std::optional<Record> HistoryTable::cached(unsigned data_id) {
    SqliteFile::Statement select;
    if (!file_.prepare("SELECT record FROM cache WHERE data_id = ?1;", select)) {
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
    return column_record(select.get(), 0);
}

HistoryWindow HistoryTable::history_since(unsigned data_id, const std::string& from,
                                          std::size_t max_rows) {
    HistoryWindow window;
    std::vector<StoredRound>& out = window.rows;
    if (!file_.ready() || max_rows == 0) return window;
    // Every statement is an index seek or a bounded scan: the cost does not
    // grow with the history kept, which may be months of rounds.
    SqliteFile::Statement at;  // the device's first row at or after an id
    SqliteFile::Statement newest;
    SqliteFile::Statement more_than;  // whether more than ?3 rows start at an id
    if (!file_.prepare("SELECT id, time, record FROM history WHERE data_id = ?1 AND id >= ?2"
                       " ORDER BY id LIMIT 1;",
                       at) ||
        !file_.prepare("SELECT max(id) FROM history WHERE data_id = ?1;", newest) ||
        !file_.prepare("SELECT count(*) FROM (SELECT 1 FROM history WHERE data_id = ?1 AND id >= ?2"
                       " LIMIT ?3);",
                       more_than))
        throw file_.failure("history cannot be read");
    for (sqlite3_stmt* s : {at.get(), newest.get(), more_than.get()})
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(data_id));
    const auto step_row = [&](sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        file_.note_error();
        throw file_.failure("history cannot be read");
    };
    struct Found {
        sqlite3_int64 id;
        std::string time;
    };
    // A row stored while the clock stood before `from` (it was set back)
    // is found but not taken. UTC texts compare as the moments they name.
    const auto first_at = [&](sqlite3_int64 id, bool take) -> std::optional<Found> {
        sqlite3_reset(at.get());
        sqlite3_bind_int64(at.get(), 2, id);
        if (!step_row(at.get())) return std::nullopt;
        Found f{sqlite3_column_int64(at.get(), 0), column_text(at.get(), 1)};
        if (take && f.time >= from) out.push_back({f.time, column_record(at.get(), 2)});
        return f;
    };
    if (!step_row(newest.get()) || sqlite3_column_type(newest.get(), 0) == SQLITE_NULL)
        return window;  // no rows
    const sqlite3_int64 last = sqlite3_column_int64(newest.get(), 0);
    // Row ids grow with time: the smallest id whose row is not older than
    // `from`, by bisection.
    sqlite3_int64 low = 0;
    sqlite3_int64 high = last + 1;
    while (low < high) {
        const sqlite3_int64 mid = low + (high - low) / 2;
        const std::optional<Found> f = first_at(mid, false);
        if (!f || f->time >= from) {
            high = mid;
        } else {
            low = f->id + 1;
        }
    }
    const std::optional<Found> first = first_at(low, false);
    if (!first) return window;
    sqlite3_bind_int64(more_than.get(), 2, first->id);
    sqlite3_bind_int64(more_than.get(), 3, static_cast<sqlite3_int64>(max_rows) + 1);
    step_row(more_than.get());
    window.thinned = static_cast<std::size_t>(sqlite3_column_int64(more_than.get(), 0)) > max_rows;
    // Thinned: the rows nearest to evenly spaced ids, the newest included.
    const double stride = window.thinned && max_rows > 1
                              ? static_cast<double>(last - first->id) /
                                    static_cast<double>(max_rows - 1)
                              : 0.0;
    sqlite3_int64 next = first->id;
    for (std::size_t i = 0; i < max_rows; ++i) {
        next = std::max(next, first->id + static_cast<sqlite3_int64>(stride * static_cast<double>(i)));
        const std::optional<Found> f = first_at(next, true);
        if (!f) break;
        next = f->id + 1;
    }
    return window;
}

}  // namespace monitor
