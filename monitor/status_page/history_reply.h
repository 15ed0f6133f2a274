#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "monitor/device/record_reader.h"
#include "monitor/status_page/value_history.h"
#include "monitor/store/history_source.h"
#include "monitor/store/window_place.h"

namespace monitor {

// Writes a history answer's points into its body: the plot's JSON or the
// CSV download. Called after each slice with the points read since the last
// call (a writer may keep them or take them out) and `whole` once the window
// is read.
using HistoryWriter = std::function<void(ValueHistory& points, bool whole, std::string& body)>;

// One history answer read a slice at a time, so that a week of rows never
// holds the event loop: each slice reads at most kHistorySliceRows rows of
// the window, decodes the asked keys of each through the device's record
// reader and hands the points to the writer.
class HistoryReply {
public:
    // `points` holds the answer's data id, window, end and keys, no points.
    HistoryReply(HistorySource& store, RecordReader& reader, ValueHistory points,
                 std::size_t max_rows, HistoryWriter writer);

    // Reads the next slice into `body`; false once the answer is whole.
    // Throws DatabaseError when the history cannot be read.
    bool more(std::string& body);

private:
    HistorySource& store_;
    RecordReader& reader_;
    ValueHistory points_;
    WindowPlace place_;
    HistoryWriter writer_;
    std::vector<KeyValue> values_;  // one point's, reused
};

// Rows a slice reads: a slice costs about what one poll step may wait.
inline constexpr std::size_t kHistorySliceRows = 100;

}  // namespace monitor
