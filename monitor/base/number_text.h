#pragma once

#include <cstdint>
#include <string>

namespace monitor {

// Numbers as text, appended to `out` without a stream or a locale: every
// writer of the host (JSON, the exposition, the text view) formats through
// these, so a number reads the same wherever it is written.

void append_integer(std::string& out, std::int64_t value);
void append_integer(std::string& out, std::uint64_t value);
// The shortest text that reads back as the same float or double (counters
// stay whole: 1500, not 1500.0). Finite values only: callers name the others.
void append_shortest(std::string& out, float value);
void append_shortest(std::string& out, double value);
// A finite double the way JSON lines have always carried it: 17 significant
// digits ("%.17g"), and ".0" where that shows neither a point nor an
// exponent, so that readers see a number that was a float as one.
void append_json_double(std::string& out, double value);

}  // namespace monitor
