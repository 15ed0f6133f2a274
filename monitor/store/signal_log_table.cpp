#include "monitor/store/signal_log_table.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>

#include "monitor/base/time_text.h"

namespace monitor {
namespace {

// Made apart from the history's schema, in a transaction of its own: a
// file of an earlier host gets the table and keeps its version.
constexpr const char* kSchema =
    "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS signal_log (id INTEGER PRIMARY KEY,"
    " time INTEGER NOT NULL," /* seconds since 1970, UTC */
    " data_id INTEGER NOT NULL, key TEXT NOT NULL,"
    " raised INTEGER NOT NULL," /* 1: raised, 0: cleared */
    " text TEXT NOT NULL);"
    " CREATE INDEX IF NOT EXISTS signal_log_by_device ON signal_log (data_id, id); COMMIT;";

constexpr const char* kColumns = "SELECT time, data_id, key, raised, text FROM signal_log";

}  // namespace

bool SignalLogTable::set_up() {
    bool made = false;
    // A file that has it is opened without a write, as the history's is.
    if (!file_.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'signal_log';",
                     [&](sqlite3_stmt*) { made = true; }))
        return false;
    return (made || file_.exec(kSchema)) &&
           file_.prepare("INSERT INTO signal_log (time, data_id, key, raised, text)"
                         " VALUES (?1, ?2, ?3, ?4, ?5);",
                         insert_) &&
           file_.prepare("SELECT time < ?1 FROM signal_log ORDER BY id LIMIT 1;",
                         oldest_expired_) &&
           file_.prepare("DELETE FROM signal_log WHERE time < ?1;", delete_expired_) &&
           // Rows go from the oldest end (only a clock set back leaves a
           // gap), so ids are dense: at most the newest ?1 rows are above
           // max(id) - ?1, found by the primary key alone.
           file_.prepare("DELETE FROM signal_log WHERE id <= (SELECT max(id) FROM signal_log) - ?1;",
                         delete_over_);
}

bool SignalLogTable::add(const RoundRows& round) {
    if (round.signal_log.empty()) return true;
    const auto time = static_cast<sqlite3_int64>(TimeText::parse_utc(round.time).value_or(0));
    sqlite3_stmt* s = insert_.get();
    for (const SignalEntry& entry : round.signal_log) {
        sqlite3_bind_int64(s, 1, time);
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(round.data_id));
        bind_text(s, 3, entry.key);
        sqlite3_bind_int(s, 4, entry.raised ? 1 : 0);
        bind_text(s, 5, entry.text);
        if (!file_.run(s)) return false;
    }
    added_ = true;
    return true;
}

std::int64_t SignalLogTable::row_bound() const {
    if (max_bytes_ == 0) return kMaxRows;
    return std::clamp(static_cast<std::int64_t>(max_bytes_ / kBoundBytesPerRow), std::int64_t{1},
                      kMaxRows);
}

// Most commits find nothing expired (one row read says so) and add nothing.
bool SignalLogTable::prune() {
    if (retention_days_ > 0) {
        const std::int64_t cutoff = static_cast<std::int64_t>(std::time(nullptr)) -
                                    static_cast<std::int64_t>(retention_days_ * 86400);
        bool expired = false;
        sqlite3_bind_int64(oldest_expired_.get(), 1, cutoff);
        if (!file_.each_row(oldest_expired_.get(),
                            [&](sqlite3_stmt* s) { expired = sqlite3_column_int(s, 0) != 0; }))
            return false;
        sqlite3_bind_int64(delete_expired_.get(), 1, cutoff);
        if (expired && !file_.run(delete_expired_.get())) return false;
    }
    if (!added_) return true;
    added_ = false;
    sqlite3_bind_int64(delete_over_.get(), 1, row_bound());
    return file_.run(delete_over_.get());
}

std::vector<LoggedSignal> SignalLogTable::newest(std::optional<unsigned> data_id,
                                                 std::size_t count) {
    std::vector<LoggedSignal> out;
    if (!file_.ready() || count == 0) return out;
    const std::string sql = std::string(kColumns) +
                            (data_id ? " WHERE data_id = ?2" : "") + " ORDER BY id DESC LIMIT ?1;";
    SqliteFile::Statement select;
    if (!file_.prepare(sql.c_str(), select)) throw file_.failure("signal log cannot be read");
    sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(count));
    if (data_id) sqlite3_bind_int64(select.get(), 2, static_cast<sqlite3_int64>(*data_id));
    if (!file_.each_row(select.get(), [&](sqlite3_stmt* s) {
            out.push_back({TimeText::utc_at(static_cast<std::time_t>(sqlite3_column_int64(s, 0))),
                           static_cast<unsigned>(sqlite3_column_int64(s, 1)),
                           {column_text(s, 2), sqlite3_column_int(s, 3) != 0, column_text(s, 4)}});
        }))
        throw file_.failure("signal log cannot be read");
    return out;
}

}  // namespace monitor
