#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

class InspectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a record came from: a history row (id, data id and time of the row)
// or the position of the record in a file.
struct RecordOrigin {
    long long row;
    long long stored_data_id;  // -1 for a file
    std::string stored_time;   // empty for a file
};

using RecordVisitor = std::function<void(const RecordOrigin&, const std::vector<unsigned char>&)>;

// A file of whole 915-byte records, back to back.
void read_record_file(const std::string& path, const RecordVisitor& visit);
// The history table of the host's database, oldest first; data_id < 0: all devices.
void read_history(const std::string& path, long long data_id, const RecordVisitor& visit);
