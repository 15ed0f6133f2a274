#pragma once

// A device's whole history window, read the way the page reads it (a slice
// at a time) and collected, for a test to compare with what was stored.
// Header only: the store's tests run on the board, where test_support is not
// built; the caller links monitor_store.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "monitor/base/time_text.h"
#include "monitor/store/window_place.h"

namespace test_support {

// A history row read back.
struct StoredRound {
    std::string time;  // UTC text
    monitor::Record record;
    bool restored = false;  // a restore from the cache, `time` when it was measured
};

// History rows over a window, oldest first.
struct HistoryWindow {
    std::vector<StoredRound> rows;
    bool thinned = false;  // the window held more rows than were asked for
};

// The rows stored at or after `from` (UTC text; empty: all), oldest first;
// past `max_rows`, that many spread evenly, the newest included. `Store` is
// the store (RoundStore: the rounds waiting for their commit come last) or
// the database alone (HostDatabase), which marks only its own part done.
template <typename Store>
HistoryWindow read_whole_window(Store& store, unsigned data_id, const std::string& from,
                                std::size_t max_rows) {
    HistoryWindow window;
    monitor::WindowPlace place(data_id, monitor::TimeText::parse_utc(from).value_or(0), max_rows);
    while (!place.done && !place.file_done) {
        store.read_window(place, max_rows,
                          [&](std::int64_t time, const monitor::Record& record, bool restored) {
                              window.rows.push_back(
                                  {monitor::TimeText::utc_at(static_cast<std::time_t>(time)),
                                   record, restored});
                          });
    }
    window.thinned = place.sampled();
    return window;
}

}  // namespace test_support
