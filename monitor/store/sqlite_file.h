#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "monitor/store/database_error.h"
#include "monitor/store/rows.h"
#include "monitor/store/store_report.h"

struct sqlite3;
struct sqlite3_stmt;

namespace monitor {

// One SQLite connection and what every table of the file needs of it:
// statements prepared once and kept, the last failure in SQLite's words and
// whether it may pass by itself, and the write transaction. Knows no table.
class SqliteFile {
public:
    struct Finalize {
        void operator()(sqlite3_stmt* s) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;
    using Row = std::function<void(sqlite3_stmt* s)>;

    // Throws DatabaseError when the file cannot be opened for writing at all:
    // folder missing, no permission, read-only file system. `report` hears
    // what is worth a line but is no failure.
    SqliteFile(const std::string& path, StoreReport report);
    ~SqliteFile();
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    const std::string& path() const { return path_; }
    // Why the last step failed, as SQLite words it, and SQLite's code for it.
    const std::string& error() const { return error_; }
    int result() const { return result_; }
    // The last failure may pass by itself: the disk full, an I/O error,
    // another connection holding the lock.
    bool fault_may_pass() const;
    // The last failure was another connection holding the file (hold()).
    bool locked_out() const;
    // The last failure says the file is damaged: corrupt pages, or no
    // longer a database.
    bool damaged() const;
    DatabaseError failure(const std::string& what) const;
    // Takes the connection's last failure as the reason.
    void note_error();

    // Takes the file for this connection alone, for as long as it stays
    // open, and maps none of it into memory; once done, does nothing. False
    // when another connection holds it: locked_out(), and the reason names
    // the holder where the kernel lists it.
    bool hold();
    // PRAGMA quick_check, once: false when pages are damaged, with damaged()
    // and the first problem found as the reason.
    bool check_pages();
    // Page size, WAL journal (reported when SQLite keeps another mode) and
    // synchronous commits; once done, does nothing. After hold().
    bool set_up_journal();
    // The transaction's statements: prepared after every table's, so that
    // once they are the file is ready.
    bool set_up_transactions();
    bool ready() const { return commit_ != nullptr; }

    // The file at path() is no longer the one open: deleted, renamed away,
    // or another put in its place.
    bool moved() const;
    // The open file begins as every SQLite database does; read through
    // SQLite's own handle (a descriptor of our own, closed, would drop the
    // file's locks).
    bool looks_like_sqlite() const;
    // The file named `name` is this connection's WAL. A connection to a
    // file that was deleted or renamed over leaves its WAL behind at its
    // name when it closes (SQLite does not checkpoint into an unlinked
    // file), where a new file at the path must not take it for its own.
    bool wal_is(const std::string& name) const;
    // The connection itself, for tests: nothing else can open the file
    // while it is held.
    sqlite3* handle() const { return db_.get(); }

    // Runs SQL text; a failure inside a transaction rolls it back.
    bool exec(const char* sql);
    bool prepare(const char* sql, Statement& into);
    // Steps a statement that returns no row, then resets it.
    bool run(sqlite3_stmt* s);
    // Every row of a statement, then resets it at once: a kept statement left
    // active would hold its read snapshot.
    bool each_row(sqlite3_stmt* s, const Row& row);
    // A statement prepared for one use.
    bool query(const char* sql, const Row& row);
    // Of the last statement run.
    std::int64_t last_insert_id() const;
    std::size_t changes() const;

    // BEGIN IMMEDIATE; false, with the reason, when the file is not ready.
    bool begin();
    // On failure rolls back and returns false.
    bool commit();
    // Rolls back what is open, the reason staying the first one; false.
    bool abandon();

private:
    void note_wal();

    struct Close {
        void operator()(sqlite3* db) const;
    };

    std::string path_;
    StoreReport report_;
    std::string error_;
    int result_ = 0;
    bool held_ = false;
    bool pages_checked_ = false;
    std::string damage_;  // what quick_check found
    bool journal_checked_ = false;
    // The WAL's device and inode, once it exists (after set-up or a commit).
    bool wal_known_ = false;
    std::uint64_t wal_device_ = 0;
    std::uint64_t wal_inode_ = 0;
    // Statements go after the connection they belong to: finalized before it closes.
    std::unique_ptr<sqlite3, Close> db_;
    Statement begin_;
    Statement rollback_;
    Statement commit_;
};

// Parameters and columns, the same way in every table.
void bind_text(sqlite3_stmt* s, int index, const std::string& text);
// An empty body is a zero-length blob, never NULL.
void bind_bytes(sqlite3_stmt* s, int index, const void* bytes, std::size_t size);
void bind_record(sqlite3_stmt* s, int index, const Record& record);
// Empty for NULL.
std::string column_text(sqlite3_stmt* s, int column);
Record column_record(sqlite3_stmt* s, int column);

}  // namespace monitor
