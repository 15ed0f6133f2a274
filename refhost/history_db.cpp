#include "refhost/history_db.h"

#include <sqlite3.h>

#include <functional>
#include <memory>

namespace refhost {
namespace {

struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

constexpr const char* kSchema =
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
    "  record BLOB NOT NULL);";

}  // namespace

HistoryDb::HistoryDb(const std::string& path) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw DatabaseError("database " + path + ": cannot be opened: " + why);
    }
    sqlite3_busy_timeout(db_, 2000);
    try {
        exec("PRAGMA journal_mode=WAL;");
        exec(kSchema);
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

HistoryDb::~HistoryDb() {
    sqlite3_close(db_);
}

void HistoryDb::fail(const std::string& what) {
    throw DatabaseError("database " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void HistoryDb::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot be written");
}

void HistoryDb::write(const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK)
        fail("cannot prepare a write");
    Statement stmt(raw);
    bind(stmt.get());
    exec("BEGIN IMMEDIATE;");
    if (sqlite3_step(stmt.get()) != SQLITE_DONE ||
        sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string why = sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw DatabaseError("database " + path_ + ": write failed, rolled back: " + why);
    }
}

namespace {

void bind_record(sqlite3_stmt* s, int index, const Record& record) {
    sqlite3_bind_blob(s, index, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
}

}  // namespace

void HistoryDb::append_history(unsigned data_id, const std::string& time, const Record& record) {
    write("INSERT INTO history (data_id, time, record) VALUES (?1, ?2, ?3);", [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, data_id);
        sqlite3_bind_text(s, 2, time.c_str(), -1, SQLITE_TRANSIENT);
        bind_record(s, 3, record);
    });
}

void HistoryDb::store_cache(unsigned data_id, int type_id, const std::string& time,
                            const Record& record) {
    write(
        "INSERT INTO cache (data_id, type_id, time, record) VALUES (?1, ?2, ?3, ?4)"
        " ON CONFLICT (data_id) DO UPDATE SET type_id = excluded.type_id,"
        " time = excluded.time, record = excluded.record;",
        [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, data_id);
            sqlite3_bind_int(s, 2, type_id);
            sqlite3_bind_text(s, 3, time.c_str(), -1, SQLITE_TRANSIENT);
            bind_record(s, 4, record);
        });
}

std::optional<Record> HistoryDb::cached(unsigned data_id) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT record FROM cache WHERE data_id = ?1;", -1, &raw,
                           nullptr) != SQLITE_OK) {
        fail("cannot be read");
    }
    Statement stmt(raw);
    sqlite3_bind_int64(stmt.get(), 1, data_id);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("cannot be read");
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.get(), 0));
    const int length = sqlite3_column_bytes(stmt.get(), 0);
    return Record(bytes, bytes + length);
}

}  // namespace refhost
