#pragma once

// The history table as it is on disk, for every program that reads it: the
// host's store, the inspector, the tests. Text only, no SQLite here.
namespace monitor::history_format {

// PRAGMA user_version of a file whose history rows are groups of changes
// (record_codec.h) with times as seconds since 1970, UTC, each row marked
// when it is a record restored from the cache at a start (its time the
// one the record was measured at). Version 1 has no such mark: none of
// its rows is taken for a restore. A file without a version (0) holds one
// whole record per row with UTC texts as times. The host converts an older
// file at start; the inspector reads each as it is.
inline constexpr int kVersion = 2;

#define HISTORY_FORMAT_WHERE " FROM history WHERE ?1 < 0 OR data_id = ?1 ORDER BY id;"
#define HISTORY_FORMAT_CHANGES \
    "SELECT id, data_id, strftime('%Y-%m-%dT%H:%M:%SZ', time, 'unixepoch'), step, record"

// Every row of one device (?1), or of all (?1 < 0), in the order stored:
// id, data id, time as UTC text, step in its group, the row's bytes,
// restored (1) or polled (0).
inline constexpr const char* kReadAll = HISTORY_FORMAT_CHANGES ", restored" HISTORY_FORMAT_WHERE;
// The same of a file of version 1 and of a file of whole rows (version 0).
inline constexpr const char* kReadAllUnmarked = HISTORY_FORMAT_CHANGES ", 0" HISTORY_FORMAT_WHERE;
inline constexpr const char* kReadAllWhole =
    "SELECT id, data_id, time, 0, record, 0" HISTORY_FORMAT_WHERE;

#undef HISTORY_FORMAT_CHANGES
#undef HISTORY_FORMAT_WHERE

// The query above that reads a file of this user_version.
inline constexpr const char* read_all(int version) {
    return version >= kVersion ? kReadAll : version >= 1 ? kReadAllUnmarked : kReadAllWhole;
}

}  // namespace monitor::history_format
