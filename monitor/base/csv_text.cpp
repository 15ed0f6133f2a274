/*
 * Text with none of the four special characters is copied as it is; otherwise a"b becomes "a""b".
 */
#include "monitor/base/csv_text.h"

namespace monitor {

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace monitor
