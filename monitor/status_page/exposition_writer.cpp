#include "monitor/status_page/exposition_writer.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace monitor {
namespace {

// The shortest text that reads back as the same number.
template <class Number>
std::string number_text(Number value) {
    if constexpr (std::is_floating_point_v<Number>) {
        if (std::isnan(value)) return "NaN";
        if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    }
    char text[32];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end.ptr);
}

void append_escaped(std::string& out, std::string_view text, bool quotes) {
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

}  // namespace

void ExpositionWriter::family(std::string_view name, std::string_view type, std::string_view help) {
    for (const Family& f : families_)
        if (f.name == name) return;
    Family f;
    f.name = name;
    f.header.append("# HELP ").append(name).append(" ");
    append_escaped(f.header, help, false);
    f.header.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
    families_.push_back(std::move(f));
}

void ExpositionWriter::sample(std::string_view name, const Labels& labels, double value) {
    add(name, labels, number_text(value));
}

void ExpositionWriter::sample(std::string_view name, const Labels& labels, float value) {
    add(name, labels, number_text(value));
}

void ExpositionWriter::sample(std::string_view name, const Labels& labels, std::uint64_t value) {
    add(name, labels, number_text(value));
}

ExpositionWriter::Family& ExpositionWriter::find(std::string_view name) {
    for (Family& f : families_)
        if (f.name == name) return f;
    throw std::logic_error("a sample of an undeclared metric family: " + std::string(name));
}

void ExpositionWriter::add(std::string_view name, const Labels& labels, std::string_view value) {
    std::string& out = find(name).samples;
    out.append(name);
    if (!labels.empty()) {
        const char* separator = "{";
        for (const auto& [label, text] : labels) {
            out.append(separator).append(label).append("=\"");
            append_escaped(out, text, true);
            out += '"';
            separator = ",";
        }
        out += '}';
    }
    out.append(" ").append(value).append("\n");
}

std::string ExpositionWriter::text() const {
    std::string out;
    for (const Family& f : families_) out.append(f.header).append(f.samples);
    return out;
}

}  // namespace monitor
