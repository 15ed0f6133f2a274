#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "monitor/store/database_error.h"
#include "monitor/store/rows.h"

namespace monitor {

// What the status page reads from the store: a device's history over a
// window, the signal log and the outbox's state. RoundStore is the one in the host; a test
// may give the page its own.
class HistorySource {
public:
    virtual ~HistorySource() = default;

    // A device's rounds stored at or after `from` (UTC text, as TimeText::utc
    // writes it), oldest first; past `max_rows`, that many spread evenly, the
    // newest included. Throws DatabaseError when the history cannot be read.
    virtual HistoryWindow history_since(unsigned data_id, const std::string& from,
                                        std::size_t max_rows) = 0;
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
