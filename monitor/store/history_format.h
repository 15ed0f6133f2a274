#pragma once

// The history table as it is on disk, for every program that reads it: the
// host's store, the inspector, the tests. Text only, no SQLite here.
namespace monitor::history_format {

// PRAGMA user_version of a file whose history rows are groups of changes
// (record_codec.h) with times as seconds since 1970, UTC. A file without
// it (0) holds one whole record per row with UTC texts as times: the host
// converts it at start; the inspector reads it as it is.
inline constexpr int kVersion = 1;

// Every row of one device (?1), or of all (?1 < 0), in the order stored:
// id, data id, time as UTC text, step in its group, the row's bytes.
inline constexpr const char* kReadAll =
    "SELECT id, data_id, strftime('%Y-%m-%dT%H:%M:%SZ', time, 'unixepoch'), step, record"
    " FROM history WHERE ?1 < 0 OR data_id = ?1 ORDER BY id;";
// The same of a file of whole rows (user_version 0).
inline constexpr const char* kReadAllWhole =
    "SELECT id, data_id, time, 0, record FROM history WHERE ?1 < 0 OR data_id = ?1 ORDER BY id;";

}  // namespace monitor::history_format
