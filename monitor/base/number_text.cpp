/*
 * Formats each number into a small stack buffer with std::to_chars and appends the result, so the
 * locale plays no part.
 */
#include "monitor/base/number_text.h"

#include <charconv>

namespace monitor {
namespace {

// 17 significant digits with a sign, a point and a four-character exponent fit.
constexpr std::size_t kNumberChars = 32;

template <class... Format>
void append_chars(std::string& out, Format... format) {
    char text[kNumberChars];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, format...);
    // to_chars writes no terminating zero; end.ptr marks where the text stops.
    out.append(text, end.ptr);
}

}  // namespace

void append_integer(std::string& out, std::int64_t value) { append_chars(out, value); }

void append_integer(std::string& out, std::uint64_t value) { append_chars(out, value); }

void append_shortest(std::string& out, float value) { append_chars(out, value); }

void append_shortest(std::string& out, double value) { append_chars(out, value); }

void append_json_double(std::string& out, double value) {
    const std::size_t start = out.size();
    append_chars(out, value, std::chars_format::general, 17);
    // Searches only the new text, as out may already hold a point or an "e". 1500 becomes 1500.0,
    // while 1e+20 stays.
    if (out.find_first_of(".e", start) == std::string::npos) out.append(".0");
}

}  // namespace monitor
