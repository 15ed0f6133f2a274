// The text exposition: one HELP and TYPE per family with its samples under
// it whatever order they came in, escaped label values and help texts, and
// the format's words for non-finite numbers.
#include "monitor/status_page/exposition_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using monitor::ExpositionWriter;

TEST(ExpositionWriter, GroupsEachFamilysSamplesUnderItsOneHeader) {
    ExpositionWriter out;
    out.family("a_total", "counter", "Things counted.");
    out.family("b", "gauge", "A level.");
    // A repeated declaration is ignored: the family keeps its first help text and its place in the
    // output.
    out.family("a_total", "counter", "Declared again: no second header.");
    out.sample("a_total", {{"device", "one"}}, std::uint64_t{3});
    // Comes between the two a_total samples, yet is written after both, because output follows the
    // order of the families. With no labels the braces are left out.
    out.sample("b", {}, 0.5);
    // The largest 64-bit value. A double cannot hold it and would round it up to ...616, so the
    // exact digits show that integers are not written by way of double.
    out.sample("a_total", {{"device", "two"}}, std::uint64_t{18446744073709551615U});
    EXPECT_EQ(out.text(),
              "# HELP a_total Things counted.\n"
              "# TYPE a_total counter\n"
              "a_total{device=\"one\"} 3\n"
              "a_total{device=\"two\"} 18446744073709551615\n"
              "# HELP b A level.\n"
              "# TYPE b gauge\n"
              "b 0.5\n");
}

TEST(ExpositionWriter, EscapesLabelValuesAndHelpTexts) {
    struct Case {
        const char* what;
        std::string value;
        std::string written;
    };
    // `written` is what must stand between the quotes: a newline becomes the two characters
    // backslash and n, and other UTF-8 text passes unchanged.
    const Case cases[] = {
        {"plain", "genset-1", "genset-1"},
        {"backslash", "C:\\x", "C:\\\\x"},
        {"double quote", "say \"hi\"", "say \\\"hi\\\""},
        {"newline", "two\nlines", "two\\nlines"},
        {"all, and UTF-8 as it is", "\\\"\n电压", "\\\\\\\"\\n电压"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpositionWriter out;
        out.family("v", "gauge", "h");
        // The second label shows that pairs are joined by a comma and that escaping ends with the
        // value it belongs to.
        out.sample("v", {{"key", c.value}, {"unit", "V"}}, 1.0);
        EXPECT_EQ(out.text(),
                  "# HELP v h\n# TYPE v gauge\nv{key=\"" + c.written + "\",unit=\"V\"} 1\n");
    }
    ExpositionWriter help;
    // Help texts stand outside quotes, so double quotes stay as they are; backslash and newline
    // are still escaped.
    help.family("v", "gauge", "back\\slash \"quoted\"\nnext");
    EXPECT_EQ(help.text(), "# HELP v back\\\\slash \"quoted\"\\nnext\n# TYPE v gauge\n");
}

TEST(ExpositionWriter, WritesNumbersSoTheyReadBackTheSame) {
    struct Case {
        const char* what;
        double value;
        const char* written;
    };
    const Case cases[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {"+Inf", std::numeric_limits<double>::infinity(), "+Inf"},
        {"-Inf", -std::numeric_limits<double>::infinity(), "-Inf"},
        {"whole", 1500.0, "1500"},
        {"negative fraction", -0.25, "-0.25"},
        {"tiny", 1e-300, "1e-300"},
    };
    // The text is compared and not a number read back, since NaN is unequal even to itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpositionWriter out;
        out.family("v", "gauge", "h");
        out.sample("v", {}, c.value);
        EXPECT_EQ(out.text(), std::string("# HELP v h\n# TYPE v gauge\nv ") + c.written + "\n");
    }
    // A float is written as the float it is, not as its nearest double.
    ExpositionWriter out;
    out.family("v", "gauge", "h");
    // Widened to double, 27.6F is about 27.60000038, so the float's own shortest form has to be
    // used to get 27.6.
    out.sample("v", {}, 27.6F);
    // A second sample with the same empty label set is kept and not merged, so both lines appear
    // in the order given.
    out.sample("v", {}, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(out.text(), "# HELP v h\n# TYPE v gauge\nv 27.6\nv NaN\n");
}

TEST(ExpositionWriter, RefusesASampleOfAnUndeclaredFamily) {
    ExpositionWriter out;
    // A family must be declared before its first sample, because without it there is no HELP and
    // TYPE header to put the sample under.
    EXPECT_THROW(out.sample("nobody", {}, 1.0), std::logic_error);
}

}  // namespace
