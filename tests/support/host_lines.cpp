/*
 * Tells lines apart by their opening text, once a leading time of fixed shape is cut off.
 */
#include "tests/support/host_lines.h"

#include <cctype>

namespace test_support {

std::string without_time(const std::string& line) {
    static const std::string kShape = "dddd-dd-ddTdd:dd:ddZ ";
    if (line.size() < kShape.size()) return line;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        // Only the shape counts: 'd' takes any digit, so a month of 99 passes too.
        if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return line;
    }
    return line.substr(kShape.size());
}

bool from_plugin(const std::string& line) {
    return without_time(line).rfind("plug-in: ", 0) == 0;
}

}  // namespace test_support
