#pragma once

#include <string>
#include <vector>

#include "drivers/varnok/varnok_data.h"

// One record as named texts, in record order: data_id, every register-map
// field by its record name, update_time, then the current alarm texts.
// Numbers are written in their shortest exact form.
struct NamedValue {
    std::string name;
    std::string text;
    bool is_number;
};

std::vector<NamedValue> record_fields(const unsigned char* record);
// The alarm_count texts of the list (never more than its 15 slots), each
// ending at its first zero byte within its slot.
std::vector<std::string> alarm_texts(const unsigned char* record);
// update_time as "YYYY-MM-DD HH:MM:SS" (16-bit little-endian year, then
// month, day, hour, minute, second).
std::string update_time_text(const unsigned char* record);
