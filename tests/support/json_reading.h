#pragma once

// JSON as the programs under test print it, read back with jsoncpp.

#include <json/value.h>

#include <string>
#include <vector>

namespace test_support {

enum class JsonMode {
    Lenient,  // jsoncpp's defaults (a key given twice, the last one wins, ...)
    Strict,   // jsoncpp's strict mode: what any JSON reader must accept
};

// Parses `text` as one JSON value into `value`; false, with jsoncpp's reasons
// in `errors` (when given), when it does not parse.
bool parse_json(const std::string& text, Json::Value& value, std::string* errors = nullptr,
                JsonMode mode = JsonMode::Lenient);
// The value of `text`; throws std::runtime_error, naming the text, when it
// does not parse.
Json::Value json_value(const std::string& text);
// The value of a file's contents; throws, naming the file, when it does not parse.
Json::Value json_file(const std::string& path);
// Each line of `text` as one value; throws on a line that does not parse,
// naming it.
std::vector<Json::Value> json_lines(const std::string& text);

}  // namespace test_support
