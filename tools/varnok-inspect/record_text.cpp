/*
 * Turns a record's raw bytes into text: named values, alarm texts and the update time. Offsets
 * from Varnok_Data_t locate the fixed fields, while record_fields gets its other numbers through
 * kRegisterMap. The functions that take a record get no length, so the caller must pass a whole
 * one.
 */
#include "tools/varnok-inspect/record_text.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "drivers/varnok/register_map.h"

namespace {

// Without a precision, to_chars writes the fewest digits that read back to the same value in that
// type: a float 0.1 gives 0.1, but widened to double it would give 0.10000000149011612.
std::string shortest(double value, bool single) {
    char buffer[64];
    const auto result =
        single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
               : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// A float rule missing here would have its field printed as a double and marked Integer.
bool stored_as_float(Rule rule) {
    return rule == Rule::Div10 || rule == Rule::Div100Float || rule == Rule::PairDiv10;
}

}  // namespace

std::vector<NamedValue> record_fields(const unsigned char* record) {
    std::uint32_t data_id;
    std::memcpy(&data_id, record + offsetof(Varnok_Data_t, data_id), sizeof data_id);
    std::vector<NamedValue> out{{"data_id", NamedValue::Kind::Integer, static_cast<double>(data_id),
                                 std::to_string(data_id)}};
    for (const RegisterField& f : kRegisterMap) {
        const bool single = stored_as_float(f.rule);
        const double number = field_number(f, record);
        out.push_back({std::string(f.name),
                       single ? NamedValue::Kind::Float : NamedValue::Kind::Integer, number,
                       shortest(number, single)});
    }
    out.push_back({"update_time", NamedValue::Kind::Text, 0.0, update_time_text(record)});
    return out;
}

std::vector<std::string> alarm_texts(const unsigned char* record, bool all_slots) {
    const std::size_t count =
        all_slots
            ? kAlarmSlots
            : std::min<std::size_t>(record[offsetof(Varnok_Data_t, alarm_count)], kAlarmSlots);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* slot = reinterpret_cast<const char*>(
            record + offsetof(Varnok_Data_t, alarm_list) + i * kAlarmSlotSize);
        // A text that fills its slot has no zero byte; strnlen then stops at the slot's end.
        out.emplace_back(slot, strnlen(slot, kAlarmSlotSize));
    }
    return out;
}

std::string update_time_text(const unsigned char* record) {
    const unsigned char* t = record + offsetof(Varnok_Data_t, update_time);
    char text[32];
    // Year bytes 0xEA 0x07 give 234 + 1792 = 2026; no value is range-checked.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t[0] | (t[1] << 8), t[2],
                  t[3], t[4], t[5], t[6]);
    return text;
}

std::string ascii_text(std::string_view bytes) {
    std::string out;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        // The backslash is escaped too, so a literal \x41 in the input becomes \x5cx41 and cannot
        // pass for an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}
