#pragma once

#include <json/value.h>

#include <string>

namespace monitor {

// A JSON value as one line of UTF-8 text, without indentation: the form of
// every JSON line, message and event the host writes.
std::string compact(const Json::Value& value);

}  // namespace monitor
