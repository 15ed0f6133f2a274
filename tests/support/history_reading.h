#pragma once

// Every history row of a database, read back through the host's decoder on
// a connection the caller holds (the store's own, while it holds the file).
// Header only: the store's tests run on the board, where test_support is not
// built; the caller links SQLite and monitor_record_codec.

#include <sqlite3.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "monitor/store/history_format.h"
#include "monitor/store/record_codec.h"
#include "tests/support/history_rows.h"

namespace test_support {

// Throws std::runtime_error when the table or a row cannot be read.
inline std::vector<HistoryRow> read_history_rows(sqlite3* db) {
    const auto fail = [db](const std::string& what) {
        throw std::runtime_error("history " + what + ": " + sqlite3_errmsg(db));
    };
    int version = 0;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &s, nullptr) != SQLITE_OK)
        fail("cannot be read");
    if (sqlite3_step(s) == SQLITE_ROW) version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    if (sqlite3_prepare_v2(db, monitor::history_format::read_all(version), -1, &s, nullptr) !=
        SQLITE_OK)
        fail("cannot be read");
    sqlite3_bind_int64(s, 1, -1);
    std::map<long long, monitor::RecordChain> chains;  // by data id: the rows interleave
    std::vector<HistoryRow> rows;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const long long data_id = sqlite3_column_int64(s, 1);
        const auto* time = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
        const std::vector<unsigned char>* record =
            chains[data_id].next(sqlite3_column_int64(s, 3),
                                 static_cast<const unsigned char*>(sqlite3_column_blob(s, 4)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(s, 4)));
        if (record == nullptr) {
            const std::string row = std::to_string(sqlite3_column_int64(s, 0));
            sqlite3_finalize(s);
            throw std::runtime_error("history row " + row + " cannot be read back");
        }
        rows.push_back({data_id, time != nullptr ? std::string(time) : std::string(), *record,
                        sqlite3_column_int(s, 5) != 0});
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) fail("cannot be read");
    return rows;
}

}  // namespace test_support
