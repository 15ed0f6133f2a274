/*
 * Formats a value history as CSV text: a header row, data rows for the points held at the call,
 * and a file name. Columns follow the order of the keys, so the series must stand in that same
 * order.
 */
#include "monitor/status_page/history_csv.h"

#include <algorithm>
#include <charconv>

#include "monitor/base/csv_text.h"
#include "monitor/base/time_text.h"

namespace monitor {
namespace {

constexpr const char* kLineEnd = "\r\n";

void append_number(std::string& line, float value) {
    // The shortest form of a float takes far fewer than 32 characters, so the conversion cannot
    // run out of room.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    line.append(text, written.ptr);
}

}  // namespace

std::string history_csv_header(const ValueHistory& history) {
    std::string out = "time";
    for (const std::string& key : history.keys) out += "," + csv_field(key);
    return out + kLineEnd;
}

// Appends without clearing the output. Each series must hold an entry for every time, empty or
// not; a row with 1.5 and a missing second value ends in ",1.5,".
void history_csv_rows(const ValueHistory& history, std::string& out) {
    for (std::size_t row = 0; row < history.times.size(); ++row) {
        out += TimeText::utc_at(history.times[row]);
        for (const auto& series : history.series) {
            out.push_back(',');
            if (series[row]) append_number(out, *series[row]);
        }
        out += kLineEnd;
    }
}

std::string history_csv_name(const ValueHistory& history) {
    std::string end = TimeText::utc_at(history.end);
    // Without '-' and ':', the time stays one word of a file name on any system.
    end.erase(std::remove_if(end.begin(), end.end(), [](char c) { return c == '-' || c == ':'; }),
              end.end());
    return "history-" + std::to_string(history.data_id) + "-" + std::to_string(history.seconds) +
           "s-" + end + ".csv";
}

}  // namespace monitor
