#pragma once

#include <ctime>
#include <optional>
#include <string>

// A moment given on the command line: an ISO 8601 date and time, in UTC
// unless it names an offset ("2026-12-15", "2026-12-15T10:35",
// "2026-12-15T10:35:07Z", "2026-12-15 12:35:07+02:00"), or a time before
// `now`: a minus, a whole number and a unit, s, m, h or d ("-30m", "-24h",
// "-7d"). Nothing for any other text, a date that does not exist included.
std::optional<std::time_t> parse_time_argument(const std::string& text, std::time_t now);
