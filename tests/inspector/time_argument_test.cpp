// The times --since, --until and --now take, read against a clock the test
// sets: ISO 8601 in UTC or with an offset, or back from "now"; anything else,
// a date that does not exist included, is refused.
#include "tools/varnok-inspect/time_argument.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

namespace {

constexpr std::time_t kNow = 1797336000;     // 2026-12-15T12:00:00Z
constexpr std::time_t kMoment = 1797330907;  // 2026-12-15T10:35:07Z

struct TimeCase {
    const char* text;
    std::optional<std::time_t> moment;  // nothing: refused
};

const TimeCase kCases[] = {
    // ISO 8601: UTC unless an offset is named.
    {"2026-12-15T10:35:07Z", kMoment},
    {"2026-12-15T10:35:07", kMoment},
    {"2026-12-15 10:35:07", kMoment},
    {"2026-12-15T12:35:07+02:00", kMoment},
    {"2026-12-15T05:35:07-0500", kMoment},
    {"2026-12-15T11:35:07+01", kMoment},
    {"2026-12-15T10:35", kMoment - 7},
    {"2026-12-15", kNow - 12 * 3600},
    {"2024-02-29", 1709164800},
    // Back from now.
    {"-90s", kNow - 90},
    {"-30m", kNow - 30 * 60},
    {"-24h", kNow - 24 * 3600},
    {"-7d", kNow - 7 * 86400},
    {"-0h", kNow},
    // Refused.
    {"", std::nullopt},
    {"-", std::nullopt},
    {"-24", std::nullopt},
    {"-h", std::nullopt},
    {"-24x", std::nullopt},
    {"-1.5h", std::nullopt},
    {"+24h", std::nullopt},
    {"24h", std::nullopt},
    {"yesterday", std::nullopt},
    {"2025-02-29", std::nullopt},
    {"2026-04-31", std::nullopt},
    {"2026-13-01", std::nullopt},
    {"2026-12-15T24:00", std::nullopt},
    {"2026-12-15T10:35:60", std::nullopt},
    {"2026-12-15T10", std::nullopt},
    {"2026-1-5", std::nullopt},
    {" 2026-12-15", std::nullopt},
    {"2026-12-15T10:35:07 ", std::nullopt},
    {"2026-12-15T10:35:07+25:00", std::nullopt},
    {"2026-12-15T10:35:07Z+01:00", std::nullopt},
};

TEST(TimeArgument, ReadsIsoAndRelativeTimesAgainstTheGivenNow) {
    for (const TimeCase& c : kCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(parse_time_argument(c.text, kNow), c.moment);
    }
}

}  // namespace
