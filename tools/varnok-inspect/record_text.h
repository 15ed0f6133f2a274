#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "drivers/varnok/varnok_data.h"
#include "monitor/base/utf8_text.h"

// One record as named values, in record order: data_id, every register-map
// field by its record name, then update_time.
struct NamedValue {
    enum class Kind { Integer, Float, Text };
    std::string name;
    Kind kind;
    double number;     // Integer and Float; a stored float may be NaN or infinite
    std::string text;  // Text, or the number in its shortest exact form
};

std::vector<NamedValue> record_fields(const unsigned char* record);
// The alarm texts as stored, each ending at its first zero byte within its
// slot: the first alarm_count of them (never more than the 15 slots), or with
// all_slots every slot, the older texts beyond alarm_count included.
std::vector<std::string> alarm_texts(const unsigned char* record, bool all_slots);
// update_time as "YYYY-MM-DD HH:MM:SS" (16-bit little-endian year, then
// month, day, hour, minute, second).
std::string update_time_text(const unsigned char* record);

// Alarm texts and stored times as valid UTF-8, as the host writes them.
using monitor::utf8_text;
// The bytes as printable ASCII: any other byte, and the backslash, as \xNN.
std::string ascii_text(std::string_view bytes);
