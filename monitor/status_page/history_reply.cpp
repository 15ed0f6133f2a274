/*
 * Reads a window of stored records slice by slice, turns each into a point per key and lets a
 * writer add the points to the body, until the window's place says it is done.
 */
#include "monitor/status_page/history_reply.h"

#include <cmath>

namespace monitor {

// The place is built from the member points_, already filled because it is declared earlier; the
// parameter has been moved from by then.
HistoryReply::HistoryReply(HistorySource& store, RecordReader& reader, ValueHistory points,
                           std::size_t max_rows, HistoryWriter writer)
    : store_(store),
      reader_(reader),
      points_(std::move(points)),
      place_(points_.data_id,
             static_cast<std::int64_t>(points_.end) - static_cast<std::int64_t>(points_.seconds),
             max_rows),
      writer_(std::move(writer)) {
    points_.series.resize(points_.keys.size());
}

bool HistoryReply::more(std::string& body) {
    store_.read_window(place_, kHistorySliceRows, [this](std::int64_t time, const Record& record,
                                                         bool restored) {
        // Taken before the time is added, so it is this point's own index: with 3 points held, it
        // is 3.
        if (restored) points_.restored.push_back(points_.times.size());
        points_.times.push_back(static_cast<std::time_t>(time));
        reader_.values(record, points_.keys, values_);
        for (std::size_t i = 0; i < values_.size(); ++i) {
            const std::optional<float>& value = values_[i].value;
            points_.series[i].push_back(value && std::isfinite(*value) ? value : std::nullopt);
        }
    });
    points_.sampled = place_.sampled();
    writer_(points_, place_.done, body);
    return !place_.done;
}

}  // namespace monitor
