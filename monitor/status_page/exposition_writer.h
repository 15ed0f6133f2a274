#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace monitor {

// Writes Prometheus' text exposition format 0.0.4. Samples may be added to
// the families in any order; text() groups each family's samples under its
// one "# HELP" and "# TYPE" line, in the order the families were declared.
// Label values are escaped (backslash, double quote, newline) and help texts
// too (backslash, newline); a non-finite value is written NaN, +Inf or -Inf.
// Names are the caller's constants and are not checked; a sample of a family
// never declared throws std::logic_error (a mistake in the caller).
class ExpositionWriter {
public:
    using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // Declares a family ("gauge" or "counter"); a second declaration of the
    // same name is the first.
    void family(std::string_view name, std::string_view type, std::string_view help);
    // A sample of a declared family (its name includes "_total" for a counter).
    template <class Number>
    void sample(std::string_view name, const Labels& labels, Number value) {
        series_sample(name, series(name, labels), value);
    }

    // A sample's name and labels as written: made once and kept by a caller
    // whose samples repeat at every scrape, so only the value is written then.
    static std::string series(std::string_view name, const Labels& labels);
    // A sample of `family` under a series made by series().
    void series_sample(std::string_view family, std::string_view series, double value);
    void series_sample(std::string_view family, std::string_view series, float value);
    void series_sample(std::string_view family, std::string_view series, std::uint64_t value);

    std::string text() const;

private:
    struct Family {
        std::string name;
        std::string header;   // "# HELP" and "# TYPE" lines
        std::string samples;  // one line each
    };
    Family& find(std::string_view name);
    // The family's samples with `series` added, to which its value is appended.
    std::string& add(std::string_view family, std::string_view series);

    std::vector<Family> families_;
};

}  // namespace monitor
