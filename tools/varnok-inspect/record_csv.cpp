/*
 * Turns a record into one CSV line and builds the header to go with it. Both take their fields
 * from the same helper, so names and values line up as long as they get the same column choice.
 * The header is told its source while a line reads it off the origin, so the two must describe the
 * same source.
 */
#include "tools/varnok-inspect/record_csv.h"

#include "monitor/base/csv_text.h"
#include "tools/varnok-inspect/record_text.h"

namespace {

using monitor::csv_field;

// The fields shown, in the order chosen: every one in record order, or
// those asked for in the order asked.
std::vector<NamedValue> shown_fields(const unsigned char* record, const ColumnChoice& columns) {
    std::vector<NamedValue> all = record_fields(record);
    if (columns.all()) return all;
    std::vector<NamedValue> chosen;
    // The outer loop runs over the names asked for, which gives their order: fields a, b asked for
    // as b, a come out as b, a.
    for (const std::string& name : columns.fields()) {
        for (NamedValue& v : all) {
            if (v.name == name) chosen.push_back(std::move(v));
        }
    }
    return chosen;
}

}  // namespace

std::string csv_header(CsvSource source, const ColumnChoice& columns) {
    std::string line =
        source == CsvSource::Broker ? "row,site,seq,replayed" : "row,stored_data_id,stored_time";
    // Only the names are used, so a zeroed record of the right size will do.
    const std::vector<unsigned char> blank(sizeof(Varnok_Data_t));
    for (const NamedValue& v : shown_fields(blank.data(), columns)) line += "," + v.name;
    if (columns.shows_alarms()) {
        for (std::size_t i = 1; i <= kAlarmSlots; ++i) line += ",alarm_" + std::to_string(i);
    }
    if (source == CsvSource::History) line += ",restored";
    return line;
}

std::string csv_line(const RecordOrigin& origin, const std::vector<unsigned char>& record,
                     bool all_slots, const ColumnChoice& columns) {
    std::string line = std::to_string(origin.row) + ",";
    if (origin.message) {
        line += csv_field(ascii_text(origin.message->site)) + "," +
                std::to_string(origin.message->seq) + "," +
                (origin.message->replayed ? "true" : "false");
    } else {
        // A record file's rows carry -1, which leaves the cell empty; the comma is still written,
        // so the later columns keep their places.
        if (origin.stored_data_id >= 0) line += std::to_string(origin.stored_data_id);
        line += "," + csv_field(origin.stored_time);
    }
    for (const NamedValue& v : shown_fields(record.data(), columns))
        line += "," + csv_field(v.text);
    if (columns.shows_alarms()) {
        const std::vector<std::string> alarms = alarm_texts(record.data(), all_slots);
        // Lines always fill all the slots: with 2 texts and 15 slots, 13 empty cells follow.
        for (std::size_t i = 0; i < kAlarmSlots; ++i)
            line += "," + (i < alarms.size() ? csv_field(ascii_text(alarms[i])) : "");
    }
    // The same rows for which the header adds its last column.
    if (!origin.message && origin.stored_data_id >= 0) line += origin.restored ? ",true" : ",false";
    return line;
}
