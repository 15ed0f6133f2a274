/*
 * Reads raw records from a flat file or from a history database and hands each to a visitor along
 * with its origin. The file is loaded and its size checked before the first visit; the history is
 * stepped row by row, with one chain per data id turning stored blobs back into records. Trouble
 * with the source as a whole is thrown as InspectError, while a single bad history row is reported
 * and skipped.
 */
#include "tools/varnok-inspect/record_source.h"

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "drivers/varnok/varnok_data.h"
#include "monitor/store/history_format.h"
#include "monitor/store/lock_holder.h"
#include "monitor/store/record_codec.h"

namespace {

// A running host holds its database for itself (SQLite's exclusive locking
// mode): nothing else can read the file until it stops. Said so, with the
// holder where the kernel lists it, and the two ways to read it anyway.
[[noreturn]] void fail(const std::string& path, sqlite3* db, const std::string& step) {
    // The low byte is SQLite's primary code, so the extended forms of SQLITE_BUSY match as well.
    if ((sqlite3_errcode(db) & 0xff) == SQLITE_BUSY) {
        throw InspectError(path + ": held by a running host (" +
                           monitor::lock_holder_text(path, "another process") +
                           "), which lets nothing else read it: stop the host, or copy " + path +
                           " and " + path + "-wal together to another folder and read the copy");
    }
    throw InspectError(path + ": " + step + ": " + sqlite3_errmsg(db));
}

}  // namespace

void read_record_file(const std::string& path, const RecordVisitor& visit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InspectError(path + ": cannot be read");
    // The stream buffer iterators take every byte as it is, without skipping whitespace. The extra
    // parentheses keep this from being read as a function declaration.
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    // 1830 bytes are two records; 1831 are refused before any record is visited, and so is an
    // empty file.
    if (bytes.empty() || bytes.size() % sizeof(Varnok_Data_t) != 0) {
        throw InspectError(path + ": " + std::to_string(bytes.size()) +
                           " bytes, not a whole number of 915-byte records");
    }
    for (std::size_t at = 0; at < bytes.size(); at += sizeof(Varnok_Data_t)) {
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        // Rows count from 1: offset 915 gives 915 / 915 + 1 = 2. The -1 and the empty time say
        // that nothing was stored with the record.
        visit({static_cast<long long>(at / sizeof(Varnok_Data_t)) + 1, -1, {}, std::nullopt},
              std::vector<unsigned char>(first, first + sizeof(Varnok_Data_t)));
    }
}

std::size_t read_history(const std::string& path, long long data_id, const RecordVisitor& visit,
                         const UnreadableRow& unreadable) {
    sqlite3* raw_db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw_db, SQLITE_OPEN_READONLY, nullptr);
    // Owned before the result is checked, because SQLite usually hands out a handle even when
    // opening fails; it holds the error message and must still be closed.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw_db, sqlite3_close);
    if (opened != SQLITE_OK)
        throw InspectError(path + ": cannot be opened: " + sqlite3_errmsg(raw_db));

    int version = 0;
    sqlite3_stmt* raw = nullptr;
    // SQLite reads the file only when it is first needed, so a file that is no database, or one
    // that is locked, may pass the open and show up here.
    if (sqlite3_prepare_v2(raw_db, "PRAGMA user_version;", -1, &raw, nullptr) != SQLITE_OK)
        fail(path, raw_db, "not a database");
    if (sqlite3_step(raw) == SQLITE_ROW) version = sqlite3_column_int(raw, 0);
    // Finalized by hand, as `raw` is used again for the next statement.
    sqlite3_finalize(raw);
    // A file no newer host has opened reads as it is.
    if (sqlite3_prepare_v2(raw_db, monitor::history_format::read_all(version), -1, &raw,
                           nullptr) != SQLITE_OK)
        fail(path, raw_db, "no history table");
    // Declared after `db` and so destroyed before it: sqlite3_close refuses to close a connection
    // that still has an open statement.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    sqlite3_bind_int64(raw, 1, data_id);
    std::map<long long, monitor::RecordChain> chains;  // by data id: the rows interleave
    std::size_t lost = 0;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        // A NULL time comes back as a null pointer, which must not reach a string; it becomes an
        // empty text below.
        const auto* time = sqlite3_column_text(raw, 2);
        const RecordOrigin origin{sqlite3_column_int64(raw, 0), sqlite3_column_int64(raw, 1),
                                  time != nullptr ? reinterpret_cast<const char*>(time) : "",
                                  std::nullopt, sqlite3_column_int(raw, 5) != 0};
        const std::vector<unsigned char>* record = chains[origin.stored_data_id].next(
            sqlite3_column_int64(raw, 3), static_cast<const unsigned char*>(sqlite3_column_blob(raw, 4)),
            static_cast<std::size_t>(sqlite3_column_bytes(raw, 4)));
        // Null means the chain could not rebuild the record; a wrong size means it did, but not to
        // a record of this type. Either way the loop goes on with the next row.
        if (record == nullptr || record->size() != sizeof(Varnok_Data_t)) {
            ++lost;
            unreadable(origin, record == nullptr ? "its group is damaged"
                                                 : std::to_string(record->size()) +
                                                       " bytes, not a 915-byte record");
            continue;
        }
        visit(origin, *record);
    }
    // The loop ends on anything but a row, and only SQLITE_DONE is the regular end. Rows visited
    // before a failure have already been handed over.
    if (rc != SQLITE_DONE) fail(path, raw_db, "read failed");
    return lost;
}
