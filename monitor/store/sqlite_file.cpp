#include "monitor/store/sqlite_file.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>

#include "monitor/store/lock_holder.h"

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

bool SqliteFile::locked_out() const {
    const int code = result_ & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

bool SqliteFile::damaged() const {
    const int code = result_ & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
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

// One host per database, and SQLite's exclusive locking mode rather than a
// lock file: the lock is the database file's own, taken by the connection
// that writes it, so it cannot be left behind by a crash, deleted apart from
// the file, or forgotten by a tool that opens the file directly; the kernel
// drops it when the process ends. Set before the WAL journal is, exclusive
// mode also keeps WAL's index in the process's heap instead of a "-shm" file
// mapped into memory: nothing of the file is mapped (mmap_size 0 too), so a
// file that cannot be written, or runs out of room, fails a call and can
// never raise SIGBUS. The cost: while the host runs nothing else can read
// the file, the inspector included; the status page reads through this
// connection.
bool SqliteFile::hold() {
    if (held_) return true;
    // A new file gets 1 KiB pages: one 915-byte record a page, so a commit
    // writes the pages of its own rows and little beside (an existing file
    // keeps its size). Before the first transaction, which fixes the size.
    if (!exec("PRAGMA locking_mode=EXCLUSIVE;") || !exec("PRAGMA mmap_size=0;") ||
        !exec("PRAGMA page_size=1024;"))
        return false;
    // The first write transaction takes the lock at once (in WAL mode the
    // first read does already), and exclusive mode keeps it: a second host
    // is refused at its start, not at its first commit. Nothing is written.
    if (!exec("BEGIN IMMEDIATE; COMMIT;")) {
        if (locked_out())
            error_ =
                "held by " + lock_holder_text(path_, "another process") + "; one host per database";
        return false;
    }
    held_ = true;
    return true;
}

// Reads every page once: a file damaged before the host started is found
// now, not by a read of the page months later. After hold(), so that no
// other writer can change it meanwhile; before the journal is set, which
// would write to it.
bool SqliteFile::check_pages() {
    if (pages_checked_) return true;
    if (!damage_.empty()) {  // found already: not read again at each retry
        result_ = SQLITE_CORRUPT;
        error_ = damage_;
        return false;
    }
    Statement check;
    if (!prepare("PRAGMA quick_check(1);", check)) return false;
    const int rc = sqlite3_step(check.get());
    if (rc != SQLITE_ROW) {
        note_error();
        return false;
    }
    std::string verdict = column_text(check.get(), 0);
    if (verdict != "ok") {
        // One line: "*** in database main ***\nPage 12: btreeInitPage() …"
        // becomes "Page 12: btreeInitPage() …".
        const std::string heading = "*** in database main ***\n";
        if (verdict.rfind(heading, 0) == 0) verdict.erase(0, heading.size());
        for (char& c : verdict) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        result_ = SQLITE_CORRUPT;
        error_ = damage_ = "damaged pages: " + verdict;
        return false;
    }
    pages_checked_ = true;
    return true;
}

// SQLite's own check: the open file's inode against the one at the path
// now (none there: moved too).
bool SqliteFile::moved() const {
    int moved = 0;
    if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        return false;  // no file behind it (":memory:")
    return moved != 0;
}

bool SqliteFile::looks_like_sqlite() const {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr)
        return false;
    static constexpr char kMagic[] = "SQLite format 3";  // and its terminating zero: 16 bytes
    char head[sizeof kMagic] = {};
    return file->pMethods->xRead(file, head, sizeof head, 0) == SQLITE_OK &&
           std::memcmp(head, kMagic, sizeof kMagic) == 0;
}

void SqliteFile::note_wal() {
    struct stat st {};
    if (wal_known_ || ::stat((path_ + "-wal").c_str(), &st) != 0) return;
    wal_known_ = true;
    wal_device_ = st.st_dev;
    wal_inode_ = st.st_ino;
}

bool SqliteFile::wal_is(const std::string& name) const {
    struct stat st {};
    return wal_known_ && ::stat(name.c_str(), &st) == 0 && st.st_dev == wal_device_ &&
           st.st_ino == wal_inode_;
}

bool SqliteFile::set_up_journal() {
    if (journal_checked_) return true;
    Statement pragma;
    if (!prepare("PRAGMA journal_mode=WAL;", pragma)) return false;
    if (sqlite3_step(pragma.get()) != SQLITE_ROW) {
        note_error();
        return false;
    }
    // SQLite answers with the mode it kept: not WAL for a database in
    // memory. (Held exclusively, WAL needs no memory shared between
    // processes, so any file system that holds the file will do.)
    const std::string mode = column_text(pragma.get(), 0);
    if (sqlite3_stricmp(mode.c_str(), "wal") != 0 && report_) {
        report_("database " + path_ + ": no WAL journal here, going on with \"" + mode + "\"");
    }
    journal_checked_ = true;
    note_wal();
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
    if (!run(commit_.get())) return abandon();
    note_wal();
    return true;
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
