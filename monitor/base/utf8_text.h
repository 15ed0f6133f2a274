#pragma once

#include <string>
#include <string_view>

namespace monitor {

// The bytes as valid UTF-8: well-formed sequences kept, any other byte
// replaced by U+FFFD. A controller's texts are bytes as it stores them;
// JSON must carry text.
std::string utf8_text(std::string_view bytes);

}  // namespace monitor
