// varnok-inspect reading a window of a real SQLite history: --since,
// --until (ISO 8601 or back from --now), --last and --keys give exactly the
// stored rows of the window with the chosen columns, in CSV and JSON; a data
// id without rows, an empty window and an unknown key say so on stderr with
// their own exit status.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "drivers/varnok/varnok_data.h"
#include "tests/inspector/inspector_rig.h"

namespace {

using namespace inspector_test;

// A zeroed record with two fields set. memcpy to offsetof places the values in the byte vector
// without asking for the alignment of a float or a uint16_t.
Record reading(std::uint32_t data_id, float battery_voltage, std::uint16_t rpm) {
    Record r = blank_record(data_id);
    std::memcpy(r.data() + offsetof(Varnok_Data_t, battery_voltage), &battery_voltage,
                sizeof battery_voltage);
    std::memcpy(r.data() + offsetof(Varnok_Data_t, rpm), &rpm, sizeof rpm);
    return r;
}

// A day and a bit of two devices; "now" is 2026-12-15T12:00:00Z.
const std::vector<HistoryRow> kHistory{
    {101, "2026-12-14T11:00:00Z", reading(101, 24.1F, 0)},
    {101, "2026-12-14T13:00:00Z", reading(101, 24.2F, 1500)},
    {101, "2026-12-15T09:00:00Z", reading(101, 23.9F, 1501)},
    {102, "2026-12-15T10:00:00Z", reading(102, 26.5F, 1499)},
    {101, "2026-12-15T11:30:00Z", reading(101, 27.6F, 0)},
};
// A fixed "now" makes the relative times below give the same window on any day.
const std::vector<std::string> kNow{"--now", "2026-12-15T12:00:00Z"};

// The expected text of each row's chosen values, as the record holds them.
const std::vector<std::vector<std::string>> kValues{
    {"24.1", "0"}, {"24.2", "1500"}, {"23.9", "1501"}, {"26.5", "1499"}, {"27.6", "0"}};

struct WindowCase {
    const char* name;
    std::vector<std::string> args;
    // Row n is kHistory[n - 1] and kValues[n - 1].
    std::vector<std::size_t> rows;  // 1-based, as stored
};

// "-24h" from 12:00 on the 15th begins at 12:00 on the 14th, so row 1 at 11:00 drops out. "-3h"
// begins at 09:00, exactly the time of row 3, which stays: the start is inclusive, the end is not.
// 10:00:00+01:00 is 09:00 UTC, so row 3 drops out there. --last counts from the newest row inside
// the window, yet the rows come oldest first.
const WindowCase kWindows[] = {
    {"ADayBackFromNow", {"--data-id", "101", "--since", "-24h"}, {2, 3, 5}},
    {"ThreeHoursOfEveryDevice", {"--since", "-3h"}, {3, 4, 5}},
    {"SinceADate", {"--data-id", "101", "--since", "2026-12-15"}, {3, 5}},
    {"UntilIsExclusive", {"--data-id", "101", "--until", "2026-12-15T09:00:00Z"}, {1, 2}},
    {"BothWithAnOffset",
     {"--data-id", "101", "--since", "2026-12-14T12:00", "--until", "2026-12-15T10:00:00+01:00"},
     {2}},
    {"LastTwo", {"--data-id", "101", "--last", "2"}, {3, 5}},
    {"LastOfTheWindow", {"--data-id", "101", "--until", "-1h", "--last", "1"}, {3}},
    {"LastMoreThanThereAre", {"--data-id", "102", "--last", "5"}, {4}},
};

class WindowOfRows : public InspectorTest, public testing::WithParamInterface<WindowCase> {
protected:
    // The window's arguments come from the case, the output format from the test, so one case runs
    // in both formats over the same stored rows.
    Output run(const std::vector<std::string>& format) {
        std::vector<std::string> args{"--db", write_history(kHistory), "--keys",
                                      "battery_voltage,rpm"};
        args.insert(args.end(), kNow.begin(), kNow.end());
        args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
        args.insert(args.end(), format.begin(), format.end());
        return inspect(args);
    }
};

TEST_P(WindowOfRows, CsvHoldsTheWindowsRowsWithTheChosenColumns) {
    const Output csv = run({"--csv"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_EQ(csv.err, "");
    // The columns in front describe the stored row, the chosen ones follow in the order of --keys,
    // and restored ends the line. For row 2 the line is
    // 2,101,2026-12-14T13:00:00Z,24.2,1500,false.
    std::string expected = "row,stored_data_id,stored_time,battery_voltage,rpm,restored\n";
    for (const std::size_t row : GetParam().rows) {
        const HistoryRow& stored = kHistory[row - 1];
        expected += std::to_string(row) + "," + std::to_string(stored.data_id) + "," + stored.time +
                    "," + kValues[row - 1][0] + "," + kValues[row - 1][1] + ",false\n";
    }
    EXPECT_EQ(csv.out, expected);
}

TEST_P(WindowOfRows, JsonHoldsTheSameRowsWithTheChosenKeysOnly) {
    const Output json = run({});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const std::vector<Json::Value> lines = json_lines(json.out);
    // Stops here on a wrong count, since rows[i] is read for each line below.
    ASSERT_EQ(lines.size(), GetParam().rows.size()) << json.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t row = GetParam().rows[i];
        const std::vector<std::string> members = lines[i].getMemberNames();
        // Compared as sets, so an extra member fails as well as a lacking one, whatever the order.
        EXPECT_EQ(std::set<std::string>(members.begin(), members.end()),
                  (std::set<std::string>{"row", "stored_data_id", "stored_time", "battery_voltage",
                                         "rpm", "restored"}));
        EXPECT_EQ(lines[i]["row"].asUInt64(), row);
        EXPECT_EQ(lines[i]["stored_time"].asString(), kHistory[row - 1].time);
        // Exact equality holds because the output carries the short text "24.1" and both sides
        // parse that text to a double; 24.1F widened to a double would be a different number.
        EXPECT_EQ(lines[i]["battery_voltage"].asDouble(), std::stod(kValues[row - 1][0]));
        EXPECT_EQ(lines[i]["rpm"].asDouble(), std::stod(kValues[row - 1][1]));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowOfRows, testing::ValuesIn(kWindows), CaseName());

// Nothing to show: one line on stderr saying why, nothing on stdout but the
// CSV header, and an exit status of its own.
struct EmptyCase {
    const char* name;
    std::vector<HistoryRow> history;
    std::vector<std::string> args;
    int exit_code;
    std::string says;  // after "varnok-inspect: DB: "
};

// Status 3 means that the data id has no row at all, 4 that nothing lies in the window. 102 has
// one row at 10:00:00, so a start one second later finds nothing, and the range named begins and
// ends at that row. "-7d" is shown resolved against --now: 2026-12-08T12:00:00Z.
const EmptyCase kEmpty[] = {
    {"UnknownDataId",
     kHistory,
     {"--data-id", "7"},
     3,
     "no history row has data id 7 (the data ids stored: 101 102)"},
    {"UnknownDataIdInAnEmptyFile",
     {},
     {"--data-id", "7"},
     3,
     "no history row has data id 7 (the history holds no rows)"},
    {"EmptyWindow",
     kHistory,
     {"--data-id", "102", "--since", "2026-12-15T10:00:01Z"},
     4,
     "no history row of data id 102 lies at or after 2026-12-15T10:00:01Z; the rows of data id "
     "102 run from 2026-12-15T10:00:00Z to 2026-12-15T10:00:00Z"},
    {"EmptyWindowOfEveryDevice",
     kHistory,
     {"--since", "-7d", "--until", "2026-12-14T10:00:00Z", "--now", "2026-12-15T12:00:00Z"},
     4,
     "no history row lies at or after 2026-12-08T12:00:00Z and before 2026-12-14T10:00:00Z; "
     "the rows run from 2026-12-14T11:00:00Z to 2026-12-15T11:30:00Z"},
    {"EmptyHistory", {}, {}, 4, "the history holds no rows"},
};

class NothingToShow : public InspectorTest, public testing::WithParamInterface<EmptyCase> {};

TEST_P(NothingToShow, SaysWhyWithItsOwnExitStatus) {
    const std::string db = write_history(GetParam().history);
    // Both formats read the same file and must say the same on stderr; the CSV header is what
    // tells them apart on stdout.
    for (const bool csv : {false, true}) {
        SCOPED_TRACE(csv ? "CSV" : "JSON");
        std::vector<std::string> args{"--db", db};
        args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
        if (csv) args.emplace_back("--csv");
        const Output run = inspect(args);
        EXPECT_EQ(run.exit_code, GetParam().exit_code);
        EXPECT_EQ(run.err, "varnok-inspect: " + db + ": " + GetParam().says + "\n");
        EXPECT_EQ(text_lines(run.out).size(), csv ? 1U : 0U) << "no row, the CSV header only:\n"
                                                             << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NothingToShow, testing::ValuesIn(kEmpty), CaseName());

// A key that names no column is a wrong call that names the nearest one.
struct KeyCase {
    const char* name;
    const char* keys;
    const char* says;
};

// "rpm," ends in an empty key, which is refused like a misspelt one. The wanted text is a part of
// the message, so a case can leave out the wording it does not test.
const KeyCase kKeys[] = {
    {"Misspelt", "rpm,battery_voltge",
     "no field or value key is named \"battery_voltge\"; the nearest is \"battery_voltage\""},
    {"Swapped", "rmp", "the nearest is \"rpm\""},
    {"AlarmsMisspelt", "alarm_lst", "the nearest is \"alarm_list\""},
    {"Twice", "rpm,battery_voltage,rpm", "--keys names \"rpm\" twice"},
    {"Empty", "rpm,", "none of them empty"},
};

class UnknownKey : public InspectorTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(UnknownKey, IsRefusedWithTheNearestKnownKey) {
    const Output run = inspect({"--db", write_history(kHistory), "--keys", GetParam().keys});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    // rfind with position 0 looks at the very start and nowhere else, so this is a test for a
    // prefix.
    EXPECT_EQ(run.err.rfind("varnok-inspect: ", 0), 0U) << run.err;
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnknownKey, testing::ValuesIn(kKeys), CaseName());

// The alarm texts are a column to choose like the fields, in CSV and JSON.
TEST_F(InspectorTest, KeysChooseTheAlarmTextsAndAFieldOfAFile) {
    Record r = reading(101, 27.6F, 1500);
    // The 8 bytes of the text carry no terminator; the zeros of blank_record() after them end it.
    r[offsetof(Varnok_Data_t, alarm_count)] = 1;
    std::memcpy(r.data() + offsetof(Varnok_Data_t, alarm_list), "low fuel", 8);
    const std::string file = write_records({r});

    const Output csv = inspect({"--file", file, "--keys", "alarm_list,update_time", "--csv"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    std::string header = "row,stored_data_id,stored_time,update_time";
    for (int i = 1; i <= 15; ++i) header += ",alarm_" + std::to_string(i);
    // A record file has no stored data id or time, so those two cells stay empty, and there is no
    // restored column. The alarm texts come last although --keys names them first. One text and 14
    // commas fill the 15 alarm columns.
    EXPECT_EQ(csv.out, header + "\n1,,,0000-00-00 00:00:00,low fuel" + std::string(14, ',') + "\n");

    const Output json = inspect({"--file", file, "--keys", "alarm_list"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const std::vector<Json::Value> lines = json_lines(json.out);
    ASSERT_EQ(lines.size(), 1U);
    // jsoncpp gives the names sorted, so alarm_list stands before row; the stored_ members are
    // absent for a file.
    EXPECT_EQ(lines[0].getMemberNames(), (std::vector<std::string>{"alarm_list", "row"}));
    EXPECT_EQ(lines[0]["alarm_list"][0].asString(), "low fuel");
}

}  // namespace
