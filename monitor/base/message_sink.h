#pragma once

#include <functional>
#include <string>

namespace monitor {

// Where a part of the host says something to people: one line per call,
// without its newline or the program's name. The program sends these to
// standard error under its name; tests collect them.
using MessageSink = std::function<void(const std::string& line)>;

}  // namespace monitor
