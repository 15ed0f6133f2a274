// The JSON writer against jsoncpp's compact writer, the reference the host's
// lines, events and messages were written with: awkward strings (quotes,
// backslashes, every control character, UTF-8, bytes that are not UTF-8) and
// numbers give the same bytes, and nested members get their commas.
#include "monitor/base/json_writer.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cmath>
#include <limits>

#include "monitor/base/json_text.h"
#include "monitor/base/number_text.h"

namespace monitor {
namespace {

// `v` as jsoncpp writes it, and as the writer does.
template <class T>
std::pair<std::string, std::string> both(const T& v) {
    std::string mine;
    JsonWriter(mine).value(v);
    return {compact(Json::Value(v)), mine};
}

TEST(JsonWriter, WritesStringsByteForByteAsJsoncpp) {
    std::string every_control;
    for (char c = 1; c < 0x20; ++c) every_control += c;
    const std::string cases[] = {
        "",
        "plain",
        "say \"hi\"",
        "C:\\path\\",
        "\"\\\"",
        every_control,
        std::string("nul\0inside", 10),
        "tab\tline\nreturn\r",
        "通信中断",
        "°C",
        "unit \"°C\"\n電壓",
        "\x7f del",
        "\xff\xfe not UTF-8 \xc3",
        "/ stays",
        // Escapes at each place of an 8-byte word and across two, beside
        // bytes of multi-byte characters.
        std::string(7, 'a') + "\"" + std::string(8, 'b') + "\\" + "0123456789abcde\x1f",
        "高压\\低压\"油压\x1f\x80\x9f\xa2\xdc\x9c\xa0 end",
        std::string(64, 'x') + "\n",
    };
    for (const std::string& text : cases) {
        const auto [reference, mine] = both(text);
        EXPECT_EQ(mine, reference) << "input of " << text.size() << " bytes";
    }
}

TEST(JsonWriter, WritesNumbersAsJsoncpp) {
    const float floats[] = {0.0F,         -0.0F,      27.4F,    27.5F,  1500.0F, 0.1F,
                            -12.25F,      1e-7F,      3.4e38F,  1e20F,  123456789.0F,
                            1.17549435e-38F, 0.3F,    -273.15F, 50.01F};
    for (const float f : floats) {
        const auto [reference, mine] = both(f);
        EXPECT_EQ(mine, reference) << f;
    }
    const double doubles[] = {0.5, 1.0, 1e300, -1e-300, 0.1, 2.0 / 3.0, 9007199254740993.0};
    for (const double d : doubles) {
        const auto [reference, mine] = both(d);
        EXPECT_EQ(mine, reference) << d;
    }
    EXPECT_EQ(both(std::int64_t{-9223372036854775807LL - 1}).second, "-9223372036854775808");
    EXPECT_EQ(both(std::uint64_t{18446744073709551615ULL}).second, "18446744073709551615");
    EXPECT_EQ(both(0U).second, both(0U).first);
    EXPECT_EQ(both(-42).second, both(-42).first);
}

TEST(JsonWriter, NonFiniteNumbersAndNothingAreNull) {
    const double cases[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    for (const double d : cases) {
        std::string text;
        JsonWriter(text).value(d);
        EXPECT_EQ(text, "null") << d;
    }
    std::string text;
    JsonWriter(text).value(std::optional<float>());
    EXPECT_EQ(text, "null");
}

// Members in jsoncpp's order (it sorts keys), so the two texts compare.
TEST(JsonWriter, NestsObjectsAndArraysWithTheirCommas) {
    Json::Value v(Json::objectValue);
    v["a"] = Json::Value(Json::arrayValue);
    v["b"] = Json::Value(Json::objectValue);
    v["c"]["d"].append(1);
    v["c"]["d"].append(Json::Value(Json::objectValue));
    v["c"]["d"].append(Json::Value());
    v["c"]["e"] = true;
    v["c"]["f"] = "x";
    v["g"] = false;

    std::string mine;
    JsonWriter w(mine);
    w.open_object().key("a").open_array().close_array();
    w.key("b").open_object().close_object();
    w.key("c").open_object().key("d").open_array().value(1).open_object().close_object();
    w.value(nullptr).close_array().member("e", true).member("f", "x").close_object();
    w.member("g", false).close_object();
    EXPECT_EQ(mine, compact(v));
}

TEST(JsonWriter, RawValuesTakeTheirPlaceAmongOthers) {
    std::string mine;
    JsonWriter w(mine);
    w.open_array().raw(R"({"k":1})").value("v").raw("[]").close_array();
    EXPECT_EQ(mine, R"([{"k":1},"v",[]])");
}

TEST(NumberText, ShortestReadsBackTheSameNumber) {
    const float floats[] = {27.4F, 1500.0F, 0.1F, -0.0F, 3.4028235e38F, 1.17549435e-38F};
    for (const float f : floats) {
        std::string text;
        append_shortest(text, f);
        EXPECT_EQ(std::stof(text), f) << text;
        EXPECT_LE(text.size(), 15U) << text;
    }
    std::string whole;
    append_shortest(whole, 1500.0F);
    EXPECT_EQ(whole, "1500") << "a counter stays whole";
}

}  // namespace
}  // namespace monitor
