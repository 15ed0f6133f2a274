#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "monitor/store/rows.h"
#include "monitor/store/sqlite_file.h"

namespace monitor {

// `signal_log`: each raise and clear of a signal, written in the file's
// transaction with the round that made it, so the recent ones outlive a
// restart. Bounded three ways, pruned in the same transaction: the
// history's retention in days, a share of the file's size bound, and a
// number of rows.
class SignalLogTable {
public:
    // The most rows kept whatever the bounds: weeks of a busy site, about
    // 0.65 MB of the file (some 66 bytes a row with its index).
    static constexpr std::int64_t kMaxRows = 10000;
    // With a size bound the log keeps at most one row per this many bytes of
    // it: under 1/50 of the bound; the history's pruning makes room for the
    // rest.
    static constexpr std::uint64_t kBoundBytesPerRow = 4096;

    explicit SignalLogTable(SqliteFile& file) : file_(file) {}
    SignalLogTable(const SignalLogTable&) = delete;
    SignalLogTable& operator=(const SignalLogTable&) = delete;

    void keep_days(double days) { retention_days_ = days; }
    void keep_bytes(std::uint64_t bytes) { max_bytes_ = bytes; }

    // The table where it is missing (a file of an earlier host gets it
    // without any other change) and the statements; false when a step fails.
    bool set_up();

    // Inside the file's transaction: the round's entries, then prune() last.
    bool add(const RoundRows& round);
    bool prune();

    // The newest entries, newest first, of one device or of all; at most
    // `count`. Throws DatabaseError when it cannot be read.
    std::vector<LoggedSignal> newest(std::optional<unsigned> data_id, std::size_t count);

private:
    std::int64_t row_bound() const;

    SqliteFile& file_;
    double retention_days_ = 0;
    std::uint64_t max_bytes_ = 0;
    bool added_ = false;  // the open transaction added entries
    SqliteFile::Statement insert_;
    SqliteFile::Statement oldest_expired_;
    SqliteFile::Statement delete_expired_;
    SqliteFile::Statement delete_over_;
};

}  // namespace monitor
