#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace refhost {

// The database cannot be opened or written; the host stops rather than lose data.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Record = std::vector<unsigned char>;

// The host's SQLite store: the history (one row per completed round) and the
// cache (the last published record per data id, restored at start). Every
// write is its own transaction with bound parameters.
class HistoryDb {
public:
    explicit HistoryDb(const std::string& path);
    ~HistoryDb();
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    void append_history(unsigned data_id, const std::string& time, const Record& record);
    void store_cache(unsigned data_id, int type_id, const std::string& time, const Record& record);
    std::optional<Record> cached(unsigned data_id);

private:
    void exec(const char* sql);
    void write(const char* sql, const std::function<void(sqlite3_stmt*)>& bind);
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    sqlite3* db_ = nullptr;
};

}  // namespace refhost
