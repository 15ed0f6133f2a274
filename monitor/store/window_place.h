#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "monitor/store/record_codec.h"
#include "monitor/store/rows.h"

namespace monitor {

// Where the reading of a device's history window stands between two slices
// of it: the page reads a long window a few rows per turn of the event loop,
// so no poll waits for a whole week of rows. Only ids and the chain of the
// last group read are kept; every slice finds its rows again by index, so
// rows written, pruned or a file replaced between two slices never leave it
// reading something gone.
struct WindowPlace {
    WindowPlace(unsigned device, std::int64_t start, std::size_t most)
        : data_id(device), from(start), max_rows(most), file_rows(most) {}

    unsigned data_id;
    std::int64_t from;     // the window's start, seconds since 1970, UTC
    std::size_t max_rows;  // past this many rows, that many spread evenly
    // The file's share of them, lowered by the store before the first slice
    // to leave room for the rounds waiting for their commit.
    std::size_t file_rows;
    std::size_t queued_rows = 0;  // and theirs

    // Written by the reader of the file alone.
    bool started = false;   // the window's first and last rows are found
    bool thinned = false;   // it held more rows than file_rows
    bool file_done = false; // every row of the file's window is read
    std::int64_t first = 0;  // the window's first row id
    double stride = 0;       // ids between two rows taken, when thinned
    std::size_t taken = 0;   // rows taken so far
    std::int64_t next = 0;   // the least id the next row may have
    RecordChain chain;       // the group read last, to go on from
    std::int64_t chain_at = -1;  // the last row the chain read

    // Written by the store: the rounds waiting for their commit are read
    // after the file's rows, once.
    bool queue_counted = false;  // queued_rows and file_rows are set
    bool queue_thinned = false;
    bool done = false;

    // Fewer rows than the window held were read, spread evenly.
    bool sampled() const { return thinned || queue_thinned; }
};

// Takes one row of a window: its time (seconds since 1970, UTC), its record
// and whether it is a record restored from the cache at a start.
using RowVisit = std::function<void(std::int64_t time, const Record& record, bool restored)>;

}  // namespace monitor
