/*
 * Builds a JSON object from one record and its origin, and writes such an object on a single line.
 * Origin keys that do not apply are left out rather than set to null. Texts are made valid UTF-8
 * on the way in, because the writer passes them on without escaping them to ASCII.
 */
#include "tools/varnok-inspect/record_json.h"

#include <json/writer.h>

#include <charconv>
#include <cmath>

#include "tools/varnok-inspect/record_text.h"

namespace {

// Integers go out as such, without a decimal point. NaN and infinity have no JSON number, so they
// are caught before the text is parsed.
Json::Value number_json(const NamedValue& v) {
    if (v.kind == NamedValue::Kind::Integer) return static_cast<Json::Int64>(v.number);
    if (!std::isfinite(v.number)) return Json::nullValue;
    // The double nearest the float's shortest text: written with 15
    // significant digits it reads as that text again, not as the float's
    // binary expansion (27.6, not 27.600000381469727).
    double shown = v.number;
    std::from_chars(v.text.data(), v.text.data() + v.text.size(), shown);
    return shown;
}

}  // namespace

Json::Value record_json(const RecordOrigin& origin, const unsigned char* record, bool all_slots,
                        const ColumnChoice& columns) {
    Json::Value out(Json::objectValue);
    out["row"] = static_cast<Json::Int64>(origin.row);
    // A negative id marks a row that did not come from a history.
    if (origin.stored_data_id >= 0) {
        out["stored_data_id"] = static_cast<Json::Int64>(origin.stored_data_id);
        out["stored_time"] = utf8_text(origin.stored_time);
        out["restored"] = origin.restored;
    }
    if (origin.message) {
        out["site"] = utf8_text(origin.message->site);
        out["seq"] = static_cast<Json::UInt>(origin.message->seq);
        out["replayed"] = origin.message->replayed;
    }
    for (const NamedValue& v : record_fields(record)) {
        if (!columns.shows(v.name)) continue;
        out[v.name] =
            v.kind == NamedValue::Kind::Text ? Json::Value(utf8_text(v.text)) : number_json(v);
    }
    if (!columns.shows_alarms()) return out;
    // Set to an array explicitly, so a record without alarms gives [] and not null.
    Json::Value& alarms = out["alarm_list"] = Json::Value(Json::arrayValue);
    for (const std::string& text : alarm_texts(record, all_slots)) alarms.append(utf8_text(text));
    return out;
}

std::string json_line(const Json::Value& value) {
    // Built once, on the first call. The empty indentation is what keeps the object on one line.
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        b["precision"] = 15;
        return b;
    }();
    return Json::writeString(builder, value);
}
