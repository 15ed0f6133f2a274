#pragma once

#include <optional>
#include <string>
#include <vector>

// Which of a record's columns are shown: every one, or those asked for with
// --keys. The origin's columns (row and where the record came from) are
// always shown: they say which record a line is.
class ColumnChoice {
public:
    // Every column.
    ColumnChoice() = default;

    // "K1,K2,...": record field names (data_id, update_time, every register
    // field), the driver's value keys (each read as the field it comes
    // from) and alarm_list (in CSV its columns alarm_1 to alarm_15), shown
    // in CSV in the order given. Nothing, and `why` set, for an unknown key
    // (with the nearest known one), an empty one or one given twice.
    static std::optional<ColumnChoice> parse(const std::string& list, std::string& why);

    bool shows(const std::string& field) const;
    bool shows_alarms() const { return all_ || alarms_; }
    // The record fields shown, in the order given; empty when all are.
    const std::vector<std::string>& fields() const { return fields_; }
    bool all() const { return all_; }

private:
    bool all_ = true;
    std::vector<std::string> fields_;
    bool alarms_ = false;
};
