#pragma once

#include <json/value.h>

#include <string>

#include "tools/varnok-inspect/column_choice.h"
#include "tools/varnok-inspect/record_source.h"

// One record as a JSON object: where it came from (row, and for a history
// row stored_data_id, stored_time and restored, for a broker's message site, seq and
// replayed), every field chosen by its record name and alarm_list. A stored
// float that is NaN or infinite is null; every text is valid UTF-8.
Json::Value record_json(const RecordOrigin& origin, const unsigned char* record, bool all_slots,
                        const ColumnChoice& columns);
// The object on one line, UTF-8 kept as it is.
std::string json_line(const Json::Value& value);
