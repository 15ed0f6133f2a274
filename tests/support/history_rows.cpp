/*
 * Reads a history database through the shared decoder, or writes one in the older layout of whole
 * rows. Handles and statements are held by owners that release them on every path, exceptions
 * included. The writer never sets user_version, by which the reader picks its query, so a new file
 * keeps SQLite's default of 0.
 */
#include "tests/support/history_rows.h"

#include "tests/support/history_reading.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace test_support {
namespace {

using Database = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Database open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Owned before the result is checked, since SQLite usually hands out a handle even when
    // opening fails, and that one must be closed too.
    Database db(raw, sqlite3_close);
    if (opened != SQLITE_OK)
        throw std::runtime_error("cannot open " + path + ": " + sqlite3_errstr(opened));
    return db;
}

// The statement must go before its database, as sqlite3_close refuses while one is open; callers
// therefore declare it after the Database.
Statement prepare(sqlite3* db, const std::string& path, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot query " + path + ": " + sqlite3_errmsg(db));
    return Statement(raw, sqlite3_finalize);
}

}  // namespace

std::vector<HistoryRow> history_rows(const std::string& database) {
    // Read-only without the create flag, so a missing file is an error and not a new empty
    // database.
    const Database db = open(database, SQLITE_OPEN_READONLY);
    try {
        return read_history_rows(db.get());
    } catch (const std::runtime_error& e) {
        // Adds the path, which the decoder does not know as it gets only a connection.
        throw std::runtime_error(database + ": " + e.what());
    }
}

void write_history(const std::string& database, const std::vector<HistoryRow>& rows) {
    const Database db = open(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Without IF NOT EXISTS, a database that already has this table makes the call throw.
    if (sqlite3_exec(db.get(),
                     "CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, "
                     "time TEXT NOT NULL, record BLOB NOT NULL);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot make the history in " + database + ": " +
                                 sqlite3_errmsg(db.get()));
    // One transaction: a week of rows is one write, not ten thousand syncs.
    if (sqlite3_exec(db.get(), "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot write to " + database + ": " + sqlite3_errmsg(db.get()));
    const Statement stmt = prepare(
        db.get(), database, "INSERT INTO history (data_id, time, record) VALUES (?1, ?2, ?3);");
    // This layout has no column for `restored`, so the flag is not stored.
    for (const HistoryRow& row : rows) {
        // A statement that has run must be reset before it takes new values.
        sqlite3_reset(stmt.get());
        sqlite3_bind_int64(stmt.get(), 1, row.data_id);
        sqlite3_bind_text(stmt.get(), 2, row.time.data(), static_cast<int>(row.time.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt.get(), 3, row.record.data(), static_cast<int>(row.record.size()),
                          SQLITE_TRANSIENT);
        // A throw here leaves the transaction open; closing the database rolls it back, so the
        // table remains without rows.
        if (sqlite3_step(stmt.get()) != SQLITE_DONE)
            throw std::runtime_error("cannot write a history row to " + database + ": " +
                                     sqlite3_errmsg(db.get()));
    }
    if (sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot write to " + database + ": " + sqlite3_errmsg(db.get()));
}

}  // namespace test_support
