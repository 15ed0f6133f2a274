/*
 * Turns the bytes of one stored record into texts, reading each value at its offset in
 * Varnok_Data_t. The numeric fields come from a walk over kRegisterMap, while data_id, the alarm
 * texts and the time are read directly. The functions take a bare pointer and check no length, so
 * the caller must pass a whole record.
 */
#include "drivers/varnok/inspector/record_text.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "drivers/varnok/register_map.h"

namespace {

std::string shortest(double value, bool single) {
    char buffer[64];
    const auto result =
        single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
               : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Must list the rules that decode_field stores as float; Div10Int divides too but stores an
// integer.
bool stored_as_float(Rule rule) {
    return rule == Rule::Div10 || rule == Rule::Div100Float || rule == Rule::PairDiv10;
}

// Controller texts are ASCII; anything else is shown as \xNN so that the
// output stays valid text whatever the bytes are.
std::string printable(const char* bytes, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The backslash is escaped as well, so a literal \x41 in a text cannot be mistaken for an
        // escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

std::vector<NamedValue> record_fields(const unsigned char* record) {
    std::uint32_t data_id;
    std::memcpy(&data_id, record + offsetof(Varnok_Data_t, data_id), sizeof data_id);
    std::vector<NamedValue> out{{"data_id", std::to_string(data_id), true}};
    for (const RegisterField& f : kRegisterMap) {
        out.push_back({std::string(f.name),
                       shortest(field_number(f, record), stored_as_float(f.rule)), true});
    }
    out.push_back({"update_time", update_time_text(record), false});
    return out;
}

std::vector<std::string> alarm_texts(const unsigned char* record) {
    const std::size_t count =
        std::min<std::size_t>(record[offsetof(Varnok_Data_t, alarm_count)], kAlarmSlots);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* slot = reinterpret_cast<const char*>(
            record + offsetof(Varnok_Data_t, alarm_list) + i * kAlarmSlotSize);
        // A slot without a zero byte ends at its 51 bytes instead of running on into the next one.
        out.push_back(printable(slot, strnlen(slot, kAlarmSlotSize)));
    }
    return out;
}

std::string update_time_text(const unsigned char* record) {
    const unsigned char* t = record + offsetof(Varnok_Data_t, update_time);
    char text[32];
    // The year's low byte comes first: E8 07 gives 0x07E8, 2024. Nothing is range-checked, and
    // even the largest bytes give 25 characters, which fit the buffer.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t[0] | (t[1] << 8), t[2],
                  t[3], t[4], t[5], t[6]);
    return text;
}
