#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "monitor/base/number_text.h"

namespace monitor {

// Appends one compact JSON value to a string as it is described, without
// building a tree first: the host's per-round messages and events cost a
// fraction of a Json::Value's. The text is the one jsoncpp's compact writer
// gives for the same members (strings as UTF-8, control characters escaped,
// numbers as append_json_double), members in the order they are written.
// The caller keeps the shape right (a key before each member's value).
//
//     JsonWriter w(text);
//     w.open_object().member("data_id", 101).member("state", "polling");
//     w.key("values").open_object().member("rpm", 1500.0F).close_object();
//     w.close_object();
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& open_object() { return open('{'); }
    JsonWriter& close_object() { return close('}'); }
    JsonWriter& open_array() { return open('['); }
    JsonWriter& close_array() { return close(']'); }
    // The next value is this member's.
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(bool flag);
    JsonWriter& value(std::nullptr_t);
    // A NaN or an infinity is null: JSON cannot hold it.
    JsonWriter& value(double number);
    JsonWriter& value(float number) { return value(static_cast<double>(number)); }
    template <class Int, std::enable_if_t<std::is_integral_v<Int>, int> = 0>
    JsonWriter& value(Int number) {
        return write([number](std::string& out) {
            if constexpr (std::is_signed_v<Int>) append_integer(out, std::int64_t{number});
            else append_integer(out, std::uint64_t{number});
        });
    }
    // Null when there is none.
    template <class T>
    JsonWriter& value(const std::optional<T>& maybe) {
        return maybe ? value(*maybe) : value(nullptr);
    }
    // A value already written as compact JSON, inserted as it is.
    JsonWriter& raw(std::string_view json);

    template <class T>
    JsonWriter& member(std::string_view name, const T& v) {
        return key(name).value(v);
    }

private:
    JsonWriter& open(char bracket);
    JsonWriter& close(char bracket);
    void separate();
    // A value, by what appends its text.
    template <class Append>
    JsonWriter& write(const Append& append) {
        separate();
        append(out_);
        after_value_ = true;
        return *this;
    }

    std::string& out_;
    bool after_value_ = false;  // the next value or key needs a comma before it
};

// `text` as a JSON string, quotes included: '"' and '\' escaped, control
// characters as \b \f \n \r \t or \u00XX, every other byte as it is (UTF-8
// stays readable).
void append_json_string(std::string& out, std::string_view text);

}  // namespace monitor
