/*
 * Everything here goes through parse_json, which reports failure by its result; the other
 * functions turn that into an exception.
 */
#include "tests/support/json_reading.h"

#include <json/reader.h>

#include <memory>
#include <sstream>
#include <stdexcept>

#include "tests/support/files.h"

namespace test_support {

bool parse_json(const std::string& text, Json::Value& value, std::string* errors, JsonMode mode) {
    Json::CharReaderBuilder builder;
    // Has to come before newCharReader(), which takes the settings as they stand.
    if (mode == JsonMode::Strict) Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string why;
    const bool ok = reader->parse(text.data(), text.data() + text.size(), &value, &why);
    // Written on success too, so no reason from an earlier call remains.
    if (errors != nullptr) *errors = why;
    return ok;
}

Json::Value json_value(const std::string& text) {
    Json::Value value;
    std::string errors;
    if (!parse_json(text, value, &errors))
        throw std::runtime_error("not JSON (" + errors + "): " + text);
    return value;
}

Json::Value json_file(const std::string& path) {
    Json::Value value;
    std::string errors;
    // An unreadable file gives an empty text and so is reported as not JSON.
    if (!parse_json(slurp(path), value, &errors))
        throw std::runtime_error(path + " is not JSON: " + errors);
    return value;
}

std::vector<Json::Value> json_lines(const std::string& text) {
    std::vector<Json::Value> values;
    std::istringstream lines(text);
    // A final newline adds no line, but an empty line in between throws.
    for (std::string line; std::getline(lines, line);) values.push_back(json_value(line));
    return values;
}

}  // namespace test_support
