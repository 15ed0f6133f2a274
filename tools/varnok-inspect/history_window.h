#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include "tools/varnok-inspect/record_source.h"

// Which history rows are shown: those stored at or after `since` and
// before `until`, and of them the last `last` (0: all).
struct RowWindow {
    std::optional<std::time_t> since;
    std::optional<std::time_t> until;
    std::size_t last = 0;
};

// Exit statuses when nothing is shown, so a script can tell them apart.
constexpr int kExitUnknownDataId = 3;
constexpr int kExitEmptyWindow = 4;

struct EmptyHistory {
    int exit_status;
    std::string why;  // one line, naming the file
};

// read_history through the window, rows oldest first. A row whose stored
// time is not a UTC time (2026-12-15T10:35:07Z) is outside any window with
// a bound. Nothing when a row was shown; otherwise why none was: the data
// id has no row (the data ids that have rows named), or none lies in the
// window (the data id's first and last stored times named). A row that
// cannot be read back goes to `unreadable` and is neither shown nor counted.
std::optional<EmptyHistory> read_history_window(const std::string& path, long long data_id,
                                                const RowWindow& window,
                                                const RecordVisitor& visit,
                                                const UnreadableRow& unreadable);
