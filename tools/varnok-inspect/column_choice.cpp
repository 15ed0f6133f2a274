/*
 * Turns the --keys list into the record fields to show. parse() goes through the names once,
 * resolves each to a field or to the alarm list, and gives up at the first bad one; shows() then
 * answers for one field, and parse() itself uses it to find repeats.
 */
#include "tools/varnok-inspect/column_choice.h"

#include <algorithm>
#include <cstddef>

#include "drivers/varnok/register_map.h"
#include "monitor/base/nearest_key.h"
#include "tools/varnok-inspect/record_text.h"

namespace {

constexpr const char* kAlarms = "alarm_list";

// Only the names are wanted, so record_fields() is run over a zero-filled buffer of a full
// record's size.
std::vector<std::string> field_names() {
    std::vector<std::string> names;
    for (const NamedValue& v :
         record_fields(std::vector<unsigned char>(sizeof(Varnok_Data_t)).data()))
        names.push_back(v.name);
    return names;
}

// The field a key names: a field by its own name, or the field a value key reads.
std::optional<std::string> field_of(const std::string& key,
                                    const std::vector<std::string>& fields) {
    if (std::find(fields.begin(), fields.end(), key) != fields.end()) return key;
    if (const RegisterField* read = find_value_key(key)) return std::string(read->name);
    return std::nullopt;
}

}  // namespace

std::optional<ColumnChoice> ColumnChoice::parse(const std::string& list, std::string& why) {
    const std::vector<std::string> fields = field_names();
    std::vector<std::string> known = fields;
    known.emplace_back(kAlarms);
    for (const RegisterField& f : kRegisterMap) {
        if (!f.key.empty()) known.emplace_back(f.key);
    }

    ColumnChoice choice;
    // Must come before the loop: while all_ is true, shows() accepts any field, and the first one
    // named would be refused as given twice.
    choice.all_ = false;
    // The test is <= so that a trailing comma is noticed: for "a," the second pass starts at 2,
    // the list's size, and finds an empty name. An empty list fails the same way.
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string key = list.substr(start, comma - start);
        start = comma + 1;
        if (key.empty()) {
            why = "--keys needs names separated by commas, none of them empty";
            return std::nullopt;
        }
        const std::optional<std::string> field =
            key == kAlarms ? std::optional<std::string>(kAlarms) : field_of(key, fields);
        if (!field) {
            const std::optional<std::string> near = monitor::nearest_key(key, known);
            why = "--keys: no field or value key is named \"" + key + "\"" +
                  (near ? "; the nearest is \"" + *near + "\"" : std::string());
            return std::nullopt;
        }
        // Compared after resolving, so a value key and the field it reads also count as a repeat.
        if ((*field == kAlarms && choice.alarms_) || choice.shows(*field)) {
            why = "--keys names \"" + key + "\" twice";
            return std::nullopt;
        }
        if (*field == kAlarms) {
            choice.alarms_ = true;
        } else {
            choice.fields_.push_back(*field);
        }
    }
    return choice;
}

bool ColumnChoice::shows(const std::string& field) const {
    return all_ || std::find(fields_.begin(), fields_.end(), field) != fields_.end();
}
