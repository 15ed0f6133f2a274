#include "refhost/history_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <iostream>

#include "refhost/time_text.h"

namespace refhost {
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

void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bind_record(sqlite3_stmt* s, int index, const Record& record) {
    // An empty vector may have no buffer, and a null blob would break NOT NULL.
    if (record.empty()) {
        sqlite3_bind_zeroblob(s, index, 0);
    } else {
        sqlite3_bind_blob(s, index, record.data(), static_cast<int>(record.size()),
                          SQLITE_TRANSIENT);
    }
}

}  // namespace

void DbFile::Close::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

void DbFile::Finalize::operator()(sqlite3_stmt* s) const {
    sqlite3_finalize(s);
}

DbFile::DbFile(const std::string& path) : path_(path) {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw,
                        // One thread uses the connection: no locks on every call.
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    if (opened != SQLITE_OK) {
        error_ = raw != nullptr ? sqlite3_errmsg(raw) : "out of memory";
        throw failure("cannot be opened");
    }
    // SQLite quietly falls back to reading only when it may not write the file.
    if (sqlite3_db_readonly(raw, "main") == 1) {
        error_ = "the file or its file system is read-only";
        throw failure("cannot be opened for writing");
    }
    sqlite3_busy_timeout(raw, 2000);
}

DbFile::~DbFile() = default;

bool DbFile::fault_may_pass() const {
    switch (result_ & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return true;
        default: return false;
    }
}

DatabaseError DbFile::failure(const std::string& what) const {
    return DatabaseError("database " + path_ + ": " + what + ": " + error_);
}

void DbFile::note_error() {
    result_ = sqlite3_errcode(db_.get());
    error_ = sqlite3_errmsg(db_.get());
}

bool DbFile::exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    note_error();
    if (sqlite3_get_autocommit(db_.get()) == 0)
        sqlite3_exec(db_.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    return false;
}

bool DbFile::prepare(const char* sql, Statement& into) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
    into.reset(raw);
    if (rc == SQLITE_OK) return true;
    note_error();
    return false;
}

bool DbFile::check_journal() {
    // A new file gets 1 KiB pages: one 915-byte record a page, so a commit
    // writes the pages of its own rows and little beside (an existing file
    // keeps its size).
    if (!exec("PRAGMA page_size=1024;")) return false;
    Statement pragma;
    if (!prepare("PRAGMA journal_mode=WAL;", pragma)) return false;
    if (sqlite3_step(pragma.get()) != SQLITE_ROW) {
        note_error();
        return false;
    }
    // SQLite answers with the mode it kept, which is not WAL where the file
    // system cannot share memory between processes.
    const unsigned char* text = sqlite3_column_text(pragma.get(), 0);
    const std::string mode = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    if (sqlite3_stricmp(mode.c_str(), "wal") != 0) {
        std::cerr << "smd-host: database " << path_ << ": no WAL journal here, going on with \""
                  << mode << "\"" << std::endl;
    }
    journal_checked_ = true;
    // Every commit reaches the disk before the call returns: a round that
    // raised an alarm must survive a power cut once it is committed.
    return exec("PRAGMA synchronous=FULL;");
}

bool DbFile::set_up() {
    if (ready()) return true;
    if (!journal_checked_ && !check_journal()) return false;
    return exec(kSchema) &&
           prepare("INSERT INTO history (data_id, time, record) VALUES (?1, ?2, ?3);",
                   insert_history_) &&
           prepare(
               "INSERT INTO cache (data_id, type_id, time, record) VALUES (?1, ?2, ?3, ?4)"
               " ON CONFLICT (data_id) DO UPDATE SET type_id = excluded.type_id,"
               " time = excluded.time, record = excluded.record;",
               upsert_cache_) &&
           prepare("SELECT time < ?2 FROM history WHERE data_id = ?1 ORDER BY id LIMIT 1;",
                   oldest_expired_) &&
           // Of the device's 128 oldest rows, those past the cut-off: rows come
           // in time order, so an expired backlog shrinks faster than rows come.
           prepare("DELETE FROM history WHERE id IN (SELECT id FROM (SELECT id, time FROM history"
                   " WHERE data_id = ?1 ORDER BY id LIMIT 128) WHERE time < ?2);",
                   prune_) &&
           prepare("BEGIN IMMEDIATE;", begin_) && prepare("ROLLBACK;", rollback_) &&
           prepare("COMMIT;", commit_);
}

bool DbFile::run(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) note_error();
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

bool DbFile::begin() {
    written_ids_.clear();
    if (ready()) return run(begin_.get());
    error_ = "the tables are not made yet";
    result_ = SQLITE_ERROR;
    return false;
}

bool DbFile::add_history(const RoundRows& round) {
    const auto data_id = static_cast<sqlite3_int64>(round.data_id);
    if (std::find(written_ids_.begin(), written_ids_.end(), round.data_id) == written_ids_.end())
        written_ids_.push_back(round.data_id);
    for (const Record& record : round.history) {
        sqlite3_stmt* s = insert_history_.get();
        sqlite3_bind_int64(s, 1, data_id);
        bind_text(s, 2, round.time);
        bind_record(s, 3, record);
        if (!run(s)) return false;
    }
    return true;
}

void DbFile::note_cache(std::vector<const RoundRows*>& newest, const RoundRows& round) {
    for (const RoundRows*& known : newest) {
        if (known->data_id == round.data_id) {
            known = &round;
            return;
        }
    }
    newest.push_back(&round);
}

// A few of the oldest expired rows of each device written to: enough to keep
// pace with the rows coming in, never a long pause in polling.
bool DbFile::prune() {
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
            note_error();
            return false;
        }
        if (!expired) continue;
        sqlite3_stmt* s = prune_.get();
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(data_id));
        bind_text(s, 2, cutoff);
        if (!run(s)) return false;
    }
    return true;
}

bool DbFile::upsert_cache(const RoundRows& round) {
    const auto data_id = static_cast<sqlite3_int64>(round.data_id);
    sqlite3_stmt* s = upsert_cache_.get();
    sqlite3_bind_int64(s, 1, data_id);
    sqlite3_bind_int(s, 2, round.cache->type_id);
    bind_text(s, 3, round.time);
    bind_record(s, 4, round.cache->record);
    return run(s);
}

bool DbFile::commit() {
    return run(commit_.get()) || abandon();
}

bool DbFile::abandon() {
    // Some faults end the transaction by themselves; the reason stays the first one.
    if (sqlite3_get_autocommit(db_.get()) == 0) sqlite3_step(rollback_.get());
    sqlite3_reset(rollback_.get());
    return false;
}

std::optional<Record> DbFile::cached(unsigned data_id) {
    Statement select;
    if (!prepare("SELECT record FROM cache WHERE data_id = ?1;", select)) {
        if (result_ == SQLITE_ERROR && !ready()) return std::nullopt;  // no cache table yet
        throw failure("cannot be read");
    }
    sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(data_id));
    const int rc = sqlite3_step(select.get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) {
        note_error();
        throw failure("cannot be read");
    }
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(select.get(), 0));
    const auto length = static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0));
    return Record(bytes, bytes + length);
}

}  // namespace refhost
