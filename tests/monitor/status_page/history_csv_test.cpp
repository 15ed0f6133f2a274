// The history download's text: the header, one CRLF line per point with its
// UTC time, values that read back as the same float, empty fields where a
// value is missing, fields quoted where they must be; and its file name.
#include "monitor/status_page/history_csv.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using monitor::ValueHistory;

ValueHistory two_points() {
    ValueHistory h;
    h.data_id = 101;
    h.seconds = 86400;
    h.end = 1797330907;  // 2026-12-15T10:35:07Z
    h.keys = {"battery_voltage", "rpm"};
    h.times = {1797244500, 1797244505};
    h.series = {{27.6F, std::nullopt}, {1500.0F, 0.1F}};
    return h;
}

// The whole download as the answer writes it: the header, then the rows.
std::string csv_of(const ValueHistory& h) {
    std::string out = monitor::history_csv_header(h);
    monitor::history_csv_rows(h, out);
    return out;
}

TEST(HistoryCsv, OneCrlfLinePerPointWithItsUtcTimeAndShortestValues) {
    EXPECT_EQ(csv_of(two_points()),
              "time,battery_voltage,rpm\r\n"
              "2026-12-14T10:35:00Z,27.6,1500\r\n"
              "2026-12-14T10:35:05Z,,0.1\r\n");
}

TEST(HistoryCsv, AnEmptyWindowIsTheHeaderAlone) {
    ValueHistory h = two_points();
    h.times.clear();
    h.series = {{}, {}};
    EXPECT_EQ(csv_of(h), "time,battery_voltage,rpm\r\n");
}

TEST(HistoryCsv, ValuesKeepEveryDigitTheFloatNeeds) {
    ValueHistory h = two_points();
    h.keys = {"a"};
    h.times = {1797244500, 1797244501, 1797244502};
    h.series = {{std::numeric_limits<float>::max(), 1.5e-7F, -0.0F}};
    EXPECT_EQ(csv_of(h),
              "time,a\r\n"
              "2026-12-14T10:35:00Z,3.4028235e+38\r\n"
              "2026-12-14T10:35:01Z,1.5e-07\r\n"
              "2026-12-14T10:35:02Z,-0\r\n");
}

TEST(HistoryCsv, KeysThatNeedQuotesAreQuoted) {
    ValueHistory h = two_points();
    h.keys = {"a,b", "say \"x\"", "two\nlines"};
    h.times.clear();
    h.series = {{}, {}, {}};
    EXPECT_EQ(csv_of(h), "time,\"a,b\",\"say \"\"x\"\"\",\"two\nlines\"\r\n");
}

TEST(HistoryCsv, TheFileNameSaysTheDataIdAndTheWindow) {
    EXPECT_EQ(monitor::history_csv_name(two_points()), "history-101-86400s-20261215T103507Z.csv");
}

}  // namespace
