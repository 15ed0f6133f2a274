/*
 * Parses with std::from_chars, which skips no spaces and takes no sign for an unsigned type, then
 * requires that it stopped at the very end.
 */
#include "simulator/parse_number.h"

#include <charconv>

std::optional<unsigned long> parse_unsigned(std::string_view text, unsigned long max) {
    unsigned long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value > max) return std::nullopt;
    return value;
}
