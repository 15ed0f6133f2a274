/*
 * Builds JSON text directly in the caller's string, with one flag deciding where commas go. Keys
 * and opening brackets clear the flag, finished values and closing brackets set it, and whatever
 * comes next reads it. Strings are copied in runs between the bytes that need escaping, found
 * eight at a time.
 */
#include "monitor/base/json_writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace monitor {
namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the 8 bytes of `w` needs an escape (a byte below 0x20, a
// '"' or a '\\'), tested at once: texts are long runs of plain bytes.
bool any_needs_escape(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Sets the high bit of each byte below n: 0x1F - 0x20 borrows and sets it, 0x41 - 0x20 = 0x21
    // does not, and ~x rules out UTF-8 bytes from 0x80 up. A borrow can also mark the byte above,
    // but only after a real hit, so the zero test stays exact.
    const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
    // The XOR turns a matching byte into zero, the one value below 1.
    return (below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1)) != 0;
}

// Where the next byte to escape is, from `i`; the end when there is none.
std::size_t next_escape(std::string_view text, std::size_t i) {
    for (std::uint64_t w = 0; i + sizeof w <= text.size(); i += sizeof w) {
        std::memcpy(&w, text.data() + i, sizeof w);  // any alignment
        // The byte loop below then finds the exact position; it also covers a tail shorter than 8
        // bytes.
        if (any_needs_escape(w)) break;
    }
    while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet appended
    for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1)) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // For a, newline, b this appends "a" and moves plain to 2; the "b" follows after the loop.
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

void JsonWriter::separate() {
    if (after_value_) out_ += ',';
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_ += ':';
    after_value_ = false;
    return *this;
}

JsonWriter& JsonWriter::open(char bracket) {
    separate();
    out_ += bracket;
    after_value_ = false;
    return *this;
}

// No comma before a closing bracket; the closed object or array then counts as a value itself.
JsonWriter& JsonWriter::close(char bracket) {
    out_ += bracket;
    after_value_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    return write([text](std::string& out) { append_json_string(out, text); });
}

JsonWriter& JsonWriter::value(bool flag) { return raw(flag ? "true" : "false"); }

JsonWriter& JsonWriter::value(std::nullptr_t) { return raw("null"); }

JsonWriter& JsonWriter::value(double number) {
    if (!std::isfinite(number)) return value(nullptr);
    return write([number](std::string& out) { append_json_double(out, number); });
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    return write([json](std::string& out) { out.append(json); });
}

}  // namespace monitor
