#pragma once

#include <string>
#include <string_view>

namespace monitor {

// One field of a CSV line (RFC 4180): the text as it is, or quoted, its
// quotes doubled, where it holds a comma, a quote or a line break.
std::string csv_field(std::string_view text);

}  // namespace monitor
