#pragma once

#include <string>

#include "monitor/status_page/value_history.h"

namespace monitor {

// The history as CSV (RFC 4180, CRLF line ends), in parts, for a download
// written as it is read: a header row "time" and the keys, then, appended to
// `out`, one row per point: its UTC time as the store writes it
// (2026-12-15T10:35:07Z), each value in the shortest text that reads back
// as the same float, empty where there is none.
std::string history_csv_header(const ValueHistory& history);
void history_csv_rows(const ValueHistory& history, std::string& out);

// The file name a download of it is saved under: the data id, the window's
// length and its end, e.g. "history-101-86400s-20261215T103507Z.csv".
std::string history_csv_name(const ValueHistory& history);

}  // namespace monitor
