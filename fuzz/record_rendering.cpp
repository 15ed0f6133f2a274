/*
 * Checks the inspector's JSON and CSV renderings of one record against the record's own bytes,
 * aborting through require() at the first mismatch. The JSON line is parsed back by a strict
 * reader, and each field from record_fields() is then looked up in the result and compared by
 * kind. Alarm texts are cut from the raw slots a second time here, so the inspector's own cutting
 * is tested and not merely repeated. Texts also pass through the UTF-8 and ASCII conversions on
 * their own.
 */
#include "fuzz/record_rendering.h"

#include <json/reader.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/varnok/varnok_data.h"
#include "fuzz/require.h"
#include "fuzz/valid_utf8.h"
#include "tools/varnok-inspect/record_json.h"
#include "tools/varnok-inspect/record_text.h"

namespace {

// Bytes from 0x80 up fail either way: they are negative where char is signed and above 0x7e where
// it is not. An empty text passes.
bool printable_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

Json::Value read_back(const std::string& line) {
    Json::CharReaderBuilder builder;
    // Strict mode refuses duplicate keys, trailing text and bare NaN or Infinity, so a field
    // written twice or a float without a JSON form fails here.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    require(reader->parse(line.data(), line.data() + line.size(), &value, &errors),
            "the JSON line reads back");
    return value;
}

// Shown texts: UTF-8 as they are where they are well-formed, printable
// ASCII as they are for CSV where they need no escape.
void check_texts(const std::string& bytes) {
    const std::string utf8 = utf8_text(bytes);
    require(valid_utf8(utf8), "a shown text is UTF-8");
    // Reads as "if the input is valid, the output equals it"; malformed input need only come out
    // valid.
    require(!valid_utf8(bytes) || utf8 == bytes, "well-formed UTF-8 is kept as it is");
    const std::string ascii = ascii_text(bytes);
    require(printable_ascii(ascii), "a CSV text is printable ASCII");
    // A backslash is left out of the promise because it may itself need an escape.
    require(!(printable_ascii(bytes) && bytes.find('\\') == std::string::npos) || ascii == bytes,
            "printable ASCII is kept as it is");
}

void check_field(const NamedValue& field, const Json::Value& shown) {
    switch (field.kind) {
        case NamedValue::Kind::Text:
            require(shown.isString() && shown.asString() == utf8_text(field.text),
                    "a text shows as its UTF-8 form");
            break;
        case NamedValue::Kind::Integer:
            require(shown.isIntegral() && shown.asInt64() == static_cast<long long>(field.number),
                    "a whole number shows as itself");
            break;
        case NamedValue::Kind::Float:
            if (!std::isfinite(field.number)) {
                require(shown.isNull(), "a NaN or infinite float shows as null");
            } else {
                // A float with no fraction, such as 230.0, may read back as an integer.
                require(shown.isDouble() || shown.isIntegral(), "a finite float is a number");
                // Compared as floats because the decimal text may parse to a slightly different
                // double; it has to round to the same float.
                require(static_cast<float>(shown.asDouble()) == static_cast<float>(field.number),
                        "a float shows as itself");
            }
            break;
    }
}

}  // namespace

void check_record_rendering(const RecordOrigin& origin, const unsigned char* record,
                            bool all_slots) {
    const std::string line = json_line(record_json(origin, record, all_slots, ColumnChoice{}));
    require(line.find('\n') == std::string::npos, "one line per record");
    require(valid_utf8(line), "the JSON line is UTF-8");
    const Json::Value shown = read_back(line);
    require(shown.isObject(), "a record is an object");
    require(shown["row"].asInt64() == origin.row, "the row is the origin's");

    const std::vector<NamedValue> fields = record_fields(record);
    for (const NamedValue& field : fields) {
        // Must come before the lookup below: operator[] on a non-const value adds a missing member
        // as null, which would pass for a NaN float.
        require(shown.isMember(field.name), "every field is named");
        check_field(field, shown[field.name]);
        if (field.kind == NamedValue::Kind::Text) check_texts(field.text);
    }

    std::uint8_t count = 0;
    std::memcpy(&count, record + offsetof(Varnok_Data_t, alarm_count), 1);
    const std::vector<std::string> alarms = alarm_texts(record, all_slots);
    // A count above the number of slots is capped, so 255 gives kAlarmSlots texts and 3 gives
    // three.
    require(alarms.size() == (all_slots ? kAlarmSlots : std::min<std::size_t>(count, kAlarmSlots)),
            "the alarm count's texts, or every slot");
    const Json::Value& list = shown["alarm_list"];
    require(list.isArray() && list.size() == alarms.size(), "alarm_list holds every text");
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const char* slot = reinterpret_cast<const char*>(record) +
                           offsetof(Varnok_Data_t, alarm_list) + i * kAlarmSlotSize;
        // The search stops at the slot's end, so a slot without a zero byte does not run into the
        // next one.
        const void* zero = std::memchr(slot, 0, kAlarmSlotSize);
        const std::size_t length =
            zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - slot)
                            : kAlarmSlotSize;
        require(alarms[i] == std::string(slot, length),
                "a text is its slot up to its first zero byte, or the whole slot");
        require(list[i].asString() == utf8_text(alarms[i]), "an alarm text as UTF-8");
        check_texts(alarms[i]);
    }
}
