#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// How a device's history rows hold its records: a group starts with a whole
// record (step 0) and goes on with changes (step 1, 2, …), each the change
// from the row before it. Consecutive records of a running device differ in
// a few bytes, so a change is a few dozen bytes where a record is hundreds.
// No SQLite here: the host's store and the inspector read rows through it.
namespace monitor {

// A change: the bytes where two records of one length differ, XORed, as
// runs (LEB128 count of equal bytes skipped, LEB128 length, the XORed
// bytes), then a 16-bit Fletcher check of all that. Runs one or two equal
// bytes apart are joined: a new run costs two bytes of counts.
std::vector<unsigned char> encode_change(const std::vector<unsigned char>& before,
                                         const std::vector<unsigned char>& after);

// Applies a change in place. False, with `record` unspecified, when the
// bytes are not a well-formed change of a record of that length (a damaged
// row): a change never alters the length.
bool apply_change(std::vector<unsigned char>& record, const unsigned char* change,
                  std::size_t size);

// One device's rows read in the order stored, turned back into records.
// A row that cannot be read (damaged, or a change whose row before it is
// missing or unreadable) costs itself and the rest of its group; the next
// whole record starts afresh.
class RecordChain {
public:
    // The record the row holds, or nullptr when it cannot be read. Valid
    // until the next call.
    const std::vector<unsigned char>* next(std::int64_t step, const unsigned char* bytes,
                                           std::size_t size);
    // The step of the last row read back, -1 when it could not be.
    std::int64_t step() const { return step_; }

private:
    std::vector<unsigned char> record_;
    std::int64_t step_ = -1;
};

// What the writer keeps of a device's last row, to write the next one.
struct ChainEnd {
    std::vector<unsigned char> record;
    std::int64_t step = 0;
    std::int64_t time = 0;  // seconds since 1970, UTC
};

// A group holds at most this many rows: reading a row back reads at most
// this many from its group's whole record.
inline constexpr std::int64_t kGroupRows = 32;
// A row this long after the row before it starts a group: a device that was
// silent (or a clock set back) begins afresh.
inline constexpr std::int64_t kGroupGapSeconds = 300;

// The next row after `end` (nothing when the device has none yet): a change,
// or a whole record where a change would not pay or the group is full, the
// time gap too long, or the record's length changed. Its step in `step`.
std::vector<unsigned char> next_row(const ChainEnd* end, const std::vector<unsigned char>& record,
                                    std::int64_t time, std::int64_t& step);

}  // namespace monitor
