#pragma once

#include <optional>
#include <string_view>

// A whole decimal text as an unsigned number up to max; empty for anything
// else (sign, spaces, trailing characters, overflow).
std::optional<unsigned long> parse_unsigned(std::string_view text, unsigned long max);
