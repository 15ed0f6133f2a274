#include "monitor/store/sqlite_file.h"

#include <sqlite3.h>

namespace monitor {

void SqliteFile::Close::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

void SqliteFile::Finalize::operator()(sqlite3_stmt* s) const {
    sqlite3_finalize(s);
}

SqliteFile::SqliteFile(const std::string& path, StoreReport report)
    : path_(path), report_(std::move(report)) {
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

SqliteFile::~SqliteFile() = default;

bool SqliteFile::fault_may_pass() const {
    switch (result_ & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return true;
        default: return false;
    }
}

DatabaseError SqliteFile::failure(const std::string& what) const {
    return DatabaseError("database " + path_ + ": " + what + ": " + error_);
}

void SqliteFile::note_error() {
    result_ = sqlite3_errcode(db_.get());
    error_ = sqlite3_errmsg(db_.get());
}

bool SqliteFile::exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    note_error();
    if (sqlite3_get_autocommit(db_.get()) == 0)
        sqlite3_exec(db_.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    return false;
}

bool SqliteFile::prepare(const char* sql, Statement& into) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
    into.reset(raw);
    if (rc == SQLITE_OK) return true;
    note_error();
    return false;
}

bool SqliteFile::set_up_journal() {
    if (journal_checked_) return true;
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
    const std::string mode = column_text(pragma.get(), 0);
    if (sqlite3_stricmp(mode.c_str(), "wal") != 0 && report_) {
        report_("database " + path_ + ": no WAL journal here, going on with \"" + mode + "\"");
    }
    journal_checked_ = true;
    // Every commit reaches the disk before the call returns: a round that
    // raised an alarm must survive a power cut once it is committed.
    return exec("PRAGMA synchronous=FULL;");
}

bool SqliteFile::set_up_transactions() {
    return prepare("BEGIN IMMEDIATE;", begin_) && prepare("ROLLBACK;", rollback_) &&
           prepare("COMMIT;", commit_);
}

bool SqliteFile::each_row(sqlite3_stmt* s, const Row& row) {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
    if (rc != SQLITE_DONE) note_error();
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

bool SqliteFile::query(const char* sql, const Row& row) {
    Statement statement;
    return prepare(sql, statement) && each_row(statement.get(), row);
}

bool SqliteFile::run(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) note_error();
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

std::int64_t SqliteFile::last_insert_id() const {
    return sqlite3_last_insert_rowid(db_.get());
}

std::size_t SqliteFile::changes() const {
    return static_cast<std::size_t>(sqlite3_changes(db_.get()));
}

bool SqliteFile::begin() {
    if (ready()) return run(begin_.get());
    error_ = "the tables are not made yet";
    result_ = SQLITE_ERROR;
    return false;
}

bool SqliteFile::commit() {
    if (run(commit_.get())) return true;
    return abandon();
}

bool SqliteFile::abandon() {
    // Some faults end the transaction by themselves; the reason stays the first one.
    if (sqlite3_get_autocommit(db_.get()) == 0) sqlite3_step(rollback_.get());
    sqlite3_reset(rollback_.get());
    return false;
}

void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bind_bytes(sqlite3_stmt* s, int index, const void* bytes, std::size_t size) {
    // An empty vector may have no buffer, and a null blob would break NOT NULL.
    if (size == 0) {
        sqlite3_bind_zeroblob(s, index, 0);
    } else {
        sqlite3_bind_blob(s, index, bytes, static_cast<int>(size), SQLITE_TRANSIENT);
    }
}

void bind_record(sqlite3_stmt* s, int index, const Record& record) {
    bind_bytes(s, index, record.data(), record.size());
}

std::string column_text(sqlite3_stmt* s, int column) {
    const unsigned char* text = sqlite3_column_text(s, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

Record column_record(sqlite3_stmt* s, int column) {
    // The value first, then its length, as SQLite advises.
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(s, column));
    return Record(bytes, bytes + sqlite3_column_bytes(s, column));
}

}  // namespace monitor
