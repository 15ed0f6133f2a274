#pragma once

// The host's history table as tests see it: one row per stored record.

#include <ostream>
#include <string>
#include <vector>

namespace test_support {

// One row: the device's data id, the time text the host stored, the record,
// whether the host marked it a restore from the cache.
// The struct alone needs no library (the store's test uses it on the board);
// reading and writing a database are test_support's.
struct HistoryRow {
    long long data_id;
    std::string time;
    std::vector<unsigned char> record;
    bool restored = false;

    bool operator==(const HistoryRow& o) const {
        return data_id == o.data_id && time == o.time && record == o.record &&
               restored == o.restored;
    }
};

inline std::ostream& operator<<(std::ostream& os, const HistoryRow& row) {
    return os << "{" << row.data_id << ", " << row.time << ", " << row.record.size() << " bytes"
              << (row.restored ? ", restored}" : "}");
}

// Every row of the database's history table, oldest (lowest id) first, read
// back through the host's decoder (whole rows of an older file as they are).
// Throws std::runtime_error when the database or a row cannot be read.
std::vector<HistoryRow> history_rows(const std::string& database);

// Creates the database with the history table as hosts made it before rows
// were stored as changes (id, data_id, time text, whole record) and the rows
// in it; throws when it cannot.
void write_history(const std::string& database, const std::vector<HistoryRow>& rows);

}  // namespace test_support
