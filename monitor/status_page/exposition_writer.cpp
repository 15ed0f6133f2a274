/*
 * Collects metric samples as text, family by family, and joins them into one exposition at the
 * end. A family must be declared before its first sample, since each sample is looked up by family
 * name and appended to that family's own string. The series text is written first and the value
 * with its line end after it, so a sample is complete only once both steps have run.
 */
#include "monitor/status_page/exposition_writer.h"

#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "monitor/base/number_text.h"

namespace monitor {
namespace {

// A sample's value and the end of its line: the shortest text that reads
// back as the same number, or the format's word for a non-finite one.
template <class Number>
void end_sample(std::string& out, Number value) {
    // Decided at compile time, so the tests for NaN and infinity are not compiled for integers.
    if constexpr (!std::is_floating_point_v<Number>) {
        append_integer(out, value);
    } else if (std::isnan(value)) {
        out.append("NaN");
    } else if (std::isinf(value)) {
        out.append(value > 0 ? "+Inf" : "-Inf");
    } else {
        append_shortest(out, value);
    }
    out += '\n';
}

// Runs of plain bytes go out whole: a help text is a sentence with nothing to escape.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
    // With quotes on, a"b copies "a" when it meets the quote at index 1, adds the escaped quote,
    // moves the start to 2, and the last append below copies "b".
    std::size_t plain = 0;  // start of the bytes not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' && c != '\n' && (c != '"' || !quotes)) continue;
        out.append(text.data() + plain, i - plain);
        out.append(c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\");
        plain = i + 1;
    }
    out.append(text.data() + plain, text.size() - plain);
}

}  // namespace

// A linear search keeps the first declaration, and later ones change neither its type nor its
// help. Quotes stay as they are in the help, since only label values stand between quotes.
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

void ExpositionWriter::series_sample(std::string_view family, std::string_view series,
                                     double value) {
    end_sample(add(family, series), value);
}

// Kept apart from the double overload so that the value is still a float when it is formatted:
// 0.1f widened to double would read 0.10000000149011612.
void ExpositionWriter::series_sample(std::string_view family, std::string_view series,
                                     float value) {
    end_sample(add(family, series), value);
}

void ExpositionWriter::series_sample(std::string_view family, std::string_view series,
                                     std::uint64_t value) {
    end_sample(add(family, series), value);
}

ExpositionWriter::Family& ExpositionWriter::find(std::string_view name) {
    for (Family& f : families_)
        if (f.name == name) return f;
    throw std::logic_error("a sample of an undeclared metric family: " + std::string(name));
}

// The separator starts as the opening brace and turns into a comma after the first label: up with
// a=1 and b=2 gives up{a="1",b="2"}. Without labels there are no braces at all.
std::string ExpositionWriter::series(std::string_view name, const Labels& labels) {
    std::string out(name);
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
    return out;
}

// An undeclared family throws in find before anything is appended. The reference points into the
// vector of families, so use it before another family is declared.
std::string& ExpositionWriter::add(std::string_view family, std::string_view series) {
    std::string& out = find(family).samples;
    out.append(series);
    out += ' ';
    return out;
}

// Sizes are summed first so that the text is allocated once. A family without samples still writes
// its header.
std::string ExpositionWriter::text() const {
    std::size_t size = 0;
    for (const Family& f : families_) size += f.header.size() + f.samples.size();
    std::string out;
    out.reserve(size);
    for (const Family& f : families_) out.append(f.header).append(f.samples);
    return out;
}

}  // namespace monitor
