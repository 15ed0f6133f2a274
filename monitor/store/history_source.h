#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "monitor/store/database_error.h"
#include "monitor/store/rows.h"
#include "monitor/store/window_place.h"

namespace monitor {

// What the status page reads from the store: a device's history over a
// window, the signal log and the outbox's state. RoundStore is the one in the host; a test
// may give the page its own.
class HistorySource {
public:
    virtual ~HistorySource() = default;

    // The next `rows` of a device's rounds stored at or after `place.from`,
    // oldest first, those still waiting for their commit last; past
    // `place.max_rows`, that many spread evenly, the newest included. Each
    // call goes on where the last left off (`place.done` once the window is
    // read), so a long window is read in slices with anything in between.
    // Throws DatabaseError when the history cannot be read.
    virtual void read_window(WindowPlace& place, std::size_t rows, const RowVisit& visit) = 0;
    // The newest raises and clears, newest first, of one device or of all;
    // at most `count`. Throws DatabaseError when the log cannot be read.
    virtual std::vector<LoggedSignal> recent_signals(std::optional<unsigned> data_id,
                                                     std::size_t count) = 0;
    // The outbox's size, oldest message and loss; empty where there is no
    // outbox or it cannot be read. Never throws.
    virtual OutboxStatus outbox_status() = 0;

protected:
    HistorySource() = default;
    HistorySource(const HistorySource&) = default;
    HistorySource& operator=(const HistorySource&) = default;
};

}  // namespace monitor
