#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class InspectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A record message from a broker: the site of its topic, the sequence
// number and replay flag of its header. (The topic's data id is the
// record's own: a message where they differ is never shown.)
struct MessageOrigin {
    std::string site;
    std::uint32_t seq;
    bool replayed;
};

// Where a record came from: a history row (id, data id and time of the row,
// and whether the host stored it as a restore from its cache),
// the position of the record in a file, or a broker's message (row: its
// place among the records shown).
struct RecordOrigin {
    long long row;
    long long stored_data_id;              // -1 for a file or a broker
    std::string stored_time;               // empty for a file or a broker
    std::optional<MessageOrigin> message;  // a broker's record only
    bool restored = false;                 // a history row only
};

using RecordVisitor = std::function<void(const RecordOrigin&, const std::vector<unsigned char>&)>;

// A file of whole 915-byte records, back to back.
void read_record_file(const std::string& path, const RecordVisitor& visit);
// A history row that cannot be read back, and why; the rows after it are read on.
using UnreadableRow = std::function<void(const RecordOrigin&, const std::string& why)>;

// The history table of the host's database, oldest first; data_id < 0: all
// devices. Rows stored as changes are read back through the host's decoder;
// a damaged row costs its group only. Returns the rows that could not be read.
std::size_t read_history(const std::string& path, long long data_id, const RecordVisitor& visit,
                         const UnreadableRow& unreadable);
