/*
 * Puts a time window and a row limit between the history reader and the visitor that shows rows.
 * Each record read back is counted and tested against the bounds, then shown at once, or queued
 * when only the last ones are wanted. When nothing was shown, the count and the stored times
 * gathered on the way choose the exit status and the one-line reason. Naming the ids that are
 * stored takes a second read of the database.
 */
#include "tools/varnok-inspect/history_window.h"

#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "monitor/base/time_text.h"

namespace {

using monitor::TimeText;

// The window is half open: a row stored exactly at `since` is in, one exactly at `until` is out,
// so two adjoining windows share no row. Without bounds the time is not parsed at all, so a row
// with an odd time still shows.
bool inside(const RowWindow& window, const std::string& stored_time) {
    if (!window.since && !window.until) return true;
    const std::optional<std::time_t> when = TimeText::parse_utc(stored_time);
    return when && (!window.since || *when >= *window.since) &&
           (!window.until || *when < *window.until);
}

std::string window_text(const RowWindow& window) {
    std::string text;
    if (window.since) text += " at or after " + TimeText::utc_at(*window.since);
    if (window.since && window.until) text += " and";
    if (window.until) text += " before " + TimeText::utc_at(*window.until);
    return text;
}

// Reads the whole history once more, this time for every data id. Ids of unreadable rows are
// collected too, and the set sorts them and drops repeats.
std::string stored_ids_text(const std::string& path) {
    std::set<long long> ids;
    read_history(
        path, -1,
        [&](const RecordOrigin& origin, const std::vector<unsigned char>&) {
            ids.insert(origin.stored_data_id);
        },
        [&](const RecordOrigin& origin, const std::string&) { ids.insert(origin.stored_data_id); });
    if (ids.empty()) return "the history holds no rows";
    std::string text = "the data ids stored:";
    for (const long long id : ids) text += " " + std::to_string(id);
    return text;
}

}  // namespace

std::optional<EmptyHistory> read_history_window(const std::string& path, long long data_id,
                                                const RowWindow& window,
                                                const RecordVisitor& visit,
                                                const UnreadableRow& unreadable) {
    std::size_t rows = 0;
    std::size_t shown = 0;
    std::string first_time;
    std::string last_time;
    // With --last, the newest rows of the window wait here until the end.
    std::deque<std::pair<RecordOrigin, std::vector<unsigned char>>> newest;
    read_history(path, data_id,
                 [&](const RecordOrigin& origin, const std::vector<unsigned char>& record) {
                     // Counted before the window test, so that the closing message can name the
                     // range of the rows that lie outside it.
                     if (rows++ == 0) first_time = origin.stored_time;
                     last_time = origin.stored_time;
                     if (!inside(window, origin.stored_time)) return;
                     ++shown;
                     if (window.last == 0) {
                         visit(origin, record);
                         return;
                     }
                     newest.emplace_back(origin, record);
                     // With last = 2 and rows A, B, C the queue grows to A B C and drops A, so it
                     // never keeps more than `last` records between rows.
                     if (newest.size() > window.last) newest.pop_front();
                 },
                 unreadable);
    for (const auto& [origin, record] : newest) visit(origin, record);
    if (shown > 0) return std::nullopt;

    if (rows == 0 && data_id >= 0)
        return EmptyHistory{kExitUnknownDataId, path + ": no history row has data id " +
                                                    std::to_string(data_id) + " (" +
                                                    stored_ids_text(path) + ")"};
    if (rows == 0) return EmptyHistory{kExitEmptyWindow, path + ": the history holds no rows"};
    // Ends in a space, so the sentence reads right with or without the data id.
    const std::string whose = data_id >= 0 ? "of data id " + std::to_string(data_id) + " " : "";
    return EmptyHistory{kExitEmptyWindow, path + ": no history row " + whose + "lies" +
                                              window_text(window) + "; the rows " + whose +
                                              "run from " + first_time + " to " + last_time};
}
