#pragma once

#include <string>
#include <vector>

#include "tools/varnok-inspect/column_choice.h"
#include "tools/varnok-inspect/record_source.h"

// The CSV form of records: a header line, then one line per record. The
// origin's columns first (row,stored_data_id,stored_time for a history or
// a file; row,site,seq,replayed for a broker's), then the chosen fields and
// the 15 alarm columns alarm_1 ... alarm_15; a history's rows end with
// `restored` (true for a record the host restored from its cache at a
// start), last so that the columns before keep their places. Texts as
// printable ASCII.
enum class CsvSource { History, File, Broker };
std::string csv_header(CsvSource source, const ColumnChoice& columns);
std::string csv_line(const RecordOrigin& origin, const std::vector<unsigned char>& record,
                     bool all_slots, const ColumnChoice& columns);
