#pragma once

#include <string>

namespace test_support {

// A line of smd-host's standard error without its leading UTC time
// ("2026-12-15T23:40:01Z "); a line without one is returned as it is, so a
// comparison shows it.
std::string without_time(const std::string& line);

// A line the plug-ins printed (or their summary), not one of the host's own.
bool from_plugin(const std::string& line);

}  // namespace test_support
