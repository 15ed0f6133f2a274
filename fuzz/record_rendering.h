#pragma once

#include "tools/varnok-inspect/record_source.h"

// The inspector's renderings of one 915-byte record of any bytes, as its
// JSON and CSV outputs make them, checked against their promises: the JSON
// line reads back as one object with every field, a NaN or infinite float
// as null and any other float as itself, every text valid UTF-8; the CSV
// texts printable ASCII; at most the record's alarm count of alarm texts
// (every slot with all_slots). Aborts on a broken promise.
void check_record_rendering(const RecordOrigin& origin, const unsigned char* record,
                            bool all_slots);
