// varnok-inspect as a program: records go into real files and a real SQLite
// history table, every output line is parsed back with jsoncpp in strict
// mode (no NaN, nothing after the document).
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/varnok/varnok_data.h"
#include "monitor/base/time_text.h"
#include "monitor/store/host_database.h"
#include "tests/inspector/inspector_rig.h"

namespace {

using namespace inspector_test;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Copies the bits as they are, so NaN and the infinities reach the record unchanged; offset counts
// bytes from its start.
void put_float(Record& r, std::size_t offset, float value) {
    std::memcpy(r.data() + offset, &value, sizeof value);
}

// Writes the count and the slots independently, so a test can claim 200 alarms or leave older
// texts behind the current ones. A text longer than kAlarmTextSize is cut. Bytes after a shorter
// text are left alone, so the record should hold zeros there, and slots must not have more than
// kAlarmSlots entries, or the copy would run past the list.
void put_alarms(Record& r, unsigned count, const std::vector<std::string>& slots) {
    r[offsetof(Varnok_Data_t, alarm_count)] = static_cast<unsigned char>(count);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        std::memcpy(r.data() + offsetof(Varnok_Data_t, alarm_list) + i * kAlarmSlotSize,
                    slots[i].data(), std::min(slots[i].size(), kAlarmTextSize));
    }
}

// Stored floats, finite or not, with how each must come out.
struct FloatCase {
    const char* field;
    std::size_t offset;
    float stored;
    const char* text;  // the number as written; nullptr: null
};

// JSON has no NaN or infinity, so these four come out as null, whatever their sign. Finite ones
// are written with the fewest digits that give the same float back: 27.6F is 27.6 and not
// 27.6000003815, while the largest float needs all of 3.4028235e+38.
const FloatCase kFloats[] = {
    {"battery_voltage", offsetof(Varnok_Data_t, battery_voltage), kNaN, nullptr},
    {"reg_20", offsetof(Varnok_Data_t, reg_20), -kNaN, nullptr},
    {"dplus", offsetof(Varnok_Data_t, dplus), kInf, nullptr},
    {"oil_presure", offsetof(Varnok_Data_t, oil_presure), -kInf, nullptr},
    {"run_hours", offsetof(Varnok_Data_t, run_hours), 27.6F, "27.6"},
    {"reg_34", offsetof(Varnok_Data_t, reg_34), 1.5e-7F, "1.5e-07"},
    {"reg_35", offsetof(Varnok_Data_t, reg_35), std::numeric_limits<float>::max(), "3.4028235e+38"},
};

// Alarm texts as stored and as they must read after parsing.
struct TextCase {
    std::string stored;
    std::string shown;
};

// Control characters, quotes and backslashes must survive the JSON escaping and read back the
// same. Bytes that are not valid UTF-8 turn into one U+FFFD each: the cut pair E5 81 gives two,
// the overlong C0 AF two, the encoded surrogate ED A0 80 three. The complete sequences E5 81 9C
// and E6 9C BA stay as they are.
const TextCase kTexts[] = {
    {"SD \x01 start", "SD \x01 start"},
    {"two\nlines", "two\nlines"},
    {"say \"stop\"", "say \"stop\""},
    {"C:\\temp\\", "C:\\temp\\"},
    {"tab\t cr\r unit\x1f del\x7f", "tab\t cr\r unit\x1f del\x7f"},
    {"\xE5\x81\x9C\xE6\x9C\xBA SD", "\xE5\x81\x9C\xE6\x9C\xBA SD"},
    {"bad \xFF byte, cut \xE5\x81",
     "bad " + kReplacement + " byte, cut " + kReplacement + kReplacement},
    {"overlong \xC0\xAF", "overlong " + kReplacement + kReplacement},
    {"surrogate \xED\xA0\x80", "surrogate " + kReplacement + kReplacement + kReplacement},
};

// Puts the float and text cases into one record of data id 101. The alarm count is the number of
// texts, so they all count as current and are shown without --all-slots.
Record awkward_record() {
    Record r = blank_record(101);
    for (const FloatCase& c : kFloats) put_float(r, c.offset, c.stored);
    std::vector<std::string> stored;
    for (const TextCase& c : kTexts) stored.push_back(c.stored);
    put_alarms(r, static_cast<unsigned>(stored.size()), stored);
    return r;
}

// The parameter chooses the source: false for a record file, true for a one-row history. Both must
// show the same values.
class AwkwardRecord : public InspectorTest, public testing::WithParamInterface<bool> {};

TEST_P(AwkwardRecord, NonFiniteFloatsAreNullAndFiniteOnesExact) {
    const Output run = inspect(source_of(awkward_record(), GetParam()));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<Json::Value> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 1U) << run.out;
    for (const FloatCase& c : kFloats) {
        SCOPED_TRACE(c.field);
        const Json::Value& v = lines[0][c.field];
        if (c.text == nullptr) {
            EXPECT_TRUE(v.isNull()) << v;
            continue;
        }
        ASSERT_TRUE(v.isDouble()) << v;
        EXPECT_EQ(static_cast<float>(v.asDouble()), c.stored);
        // Parsing hides how a number was written, so the raw output is searched as well. The comma
        // or brace after it shows that the number ends there: 27.60000038 would not match "27.6,".
        const std::string written = "\"" + std::string(c.field) + "\":" + c.text;
        EXPECT_TRUE(run.out.find(written + ",") != std::string::npos ||
                    run.out.find(written + "}") != std::string::npos)
            << written << " missing in: " << run.out;
    }
}

TEST_P(AwkwardRecord, AlarmTextsReadBackAsStoredOrAsValidUtf8) {
    const Output run = inspect(source_of(awkward_record(), GetParam()));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<Json::Value> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 1U) << run.out;
    const Json::Value& alarms = lines[0]["alarm_list"];
    ASSERT_EQ(alarms.size(), std::size(kTexts)) << alarms;
    for (Json::ArrayIndex i = 0; i < alarms.size(); ++i) {
        EXPECT_EQ(alarms[i].asString(), kTexts[i].shown) << "slot " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, AwkwardRecord, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "History" : "File");
                         });

TEST_F(InspectorTest, OneJsonObjectPerRecordOfAFile) {
    Record second = awkward_record();
    // Changes the lowest byte of the id on a little-endian machine; the others are zero, since 101
    // and 102 both fit in one byte.
    second[offsetof(Varnok_Data_t, data_id)] = 102;
    const Output run = inspect({"--file", write_records({awkward_record(), second})});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<Json::Value> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 2U) << run.out;
    for (Json::ArrayIndex i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i]["row"].asInt(), static_cast<int>(i) + 1);
        EXPECT_EQ(lines[i]["data_id"].asInt(), 101 + static_cast<int>(i));
        EXPECT_FALSE(lines[i].isMember("stored_time"));
    }
}

// Which alarm slots are shown, in JSON and in CSV.
struct SlotCase {
    const char* name;
    unsigned alarm_count;
    std::vector<std::string> args;
    std::size_t shown;
};

// The count decides how many slots are shown unless --all-slots asks for the older texts too. A
// count of 200 is beyond the slots there are, so it is held to kAlarmSlots.
const SlotCase kSlotCases[] = {
    {"CurrentOnly", 2, {}, 2},
    {"AllSlots", 2, {"--all-slots"}, kAlarmSlots},
    {"AllSlotsWithoutAlarm", 0, {"--all-slots"}, kAlarmSlots},
    {"CountBeyondTheSlots", 200, {}, kAlarmSlots},
    {"CsvCurrentOnly", 2, {"--csv"}, 2},
    {"CsvAllSlots", 2, {"--csv", "--all-slots"}, kAlarmSlots},
};

class AlarmSlots : public InspectorTest, public testing::WithParamInterface<SlotCase> {};

TEST_P(AlarmSlots, ShowsTheCountedOrEverySlot) {
    const SlotCase& c = GetParam();
    std::vector<std::string> slots;
    // Slot 9 stays empty in the middle of the texts, so a reader that stops at the first empty
    // slot loses the ones after it.
    for (std::size_t i = 1; i <= kAlarmSlots; ++i)
        slots.push_back(i == 9 ? "" : "older alarm " + std::to_string(i));
    Record r = blank_record(101);
    // The slots are filled whatever the count says, so texts past the count would be noticed if
    // they were shown.
    put_alarms(r, c.alarm_count, slots);
    std::vector<std::string> args{"--file", write_records({r})};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const Output run = inspect(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> shown;
    if (std::find(c.args.begin(), c.args.end(), "--csv") == c.args.end()) {
        const std::vector<Json::Value> lines = json_lines(run.out);
        ASSERT_EQ(lines.size(), 1U) << run.out;
        // The count itself is shown as stored, 200 included, though the list is held to the slots.
        EXPECT_EQ(lines[0]["alarm_count"].asUInt(), c.alarm_count);
        for (const Json::Value& text : lines[0]["alarm_list"]) shown.push_back(text.asString());
    } else {
        std::istringstream lines(run.out);
        std::string header;
        std::string line;
        ASSERT_TRUE(std::getline(lines, header) && std::getline(lines, line)) << run.out;
        // The plain split at commas is enough here, as none of the alarm texts holds one.
        const std::vector<std::string> names = split_csv_line(header);
        const std::vector<std::string> cells = split_csv_line(line);
        ASSERT_EQ(cells.size(), names.size()) << line;
        // The alarm columns are the last ones for a record file, so the distance from alarm_1 to
        // the end is their number.
        const auto first = std::find(names.begin(), names.end(), "alarm_1") - names.begin();
        ASSERT_EQ(names.size() - static_cast<std::size_t>(first), kAlarmSlots) << header;
        shown.assign(cells.begin() + first, cells.begin() + first + static_cast<long>(c.shown));
        // CSV keeps a column for every slot; with a count of 2 the cells of the remaining slots
        // must be empty, not filled with the older texts.
        for (auto rest = cells.begin() + first + static_cast<long>(c.shown); rest != cells.end();
             ++rest)
            EXPECT_EQ(*rest, "") << "a slot shown beyond " << c.shown;
    }
    EXPECT_EQ(shown,
              std::vector<std::string>(slots.begin(), slots.begin() + static_cast<long>(c.shown)));
}

INSTANTIATE_TEST_SUITE_P(Cases, AlarmSlots, testing::ValuesIn(kSlotCases), CaseName());

// Rows of the history, filtered by data id, each with its stored data id and
// time (a time holding a control byte included).
struct FilterCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<long long> rows;
};

const FilterCase kFilterCases[] = {
    {"Every", {}, {1, 2, 3}},
    {"DataId101", {"--data-id", "101"}, {1, 3}},
    {"DataId102", {"--data-id", "102"}, {2}},
};

class HistoryFilter : public InspectorTest, public testing::WithParamInterface<FilterCase> {};

// The filter must not renumber: data id 101 gives rows 1 and 3, each with the time stored beside
// it. The third time holds a control byte and quotes, which have to come back unchanged through
// the JSON.
TEST_P(HistoryFilter, ShowsTheRowsOfTheDataId) {
    const std::vector<HistoryRow> history{
        {101, "2024-05-01 10:00:00", blank_record(101)},
        {102, "2024-05-01 10:00:01", blank_record(102)},
        {101, "odd\x02time \"quoted\"", awkward_record()},
    };
    std::vector<std::string> args{"--db", write_history(history)};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());

    const Output run = inspect(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<Json::Value> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), GetParam().rows.size()) << run.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const long long row = GetParam().rows[i];
        const HistoryRow& stored = history[static_cast<std::size_t>(row - 1)];
        EXPECT_EQ(lines[i]["row"].asInt64(), row);
        EXPECT_EQ(lines[i]["stored_data_id"].asInt64(), stored.data_id);
        EXPECT_EQ(lines[i]["data_id"].asInt64(), stored.data_id);
        EXPECT_EQ(lines[i]["stored_time"].asString(), stored.time);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryFilter, testing::ValuesIn(kFilterCases), CaseName());

// Rows the host stored as changes read back as the records it stored; a
// damaged row costs the rest of its group, is named on stderr and fails the
// run, and every other row is still shown.
TEST_F(InspectorTest, RowsStoredAsChangesReadBackAndADamagedOneCostsItsGroup) {
    const std::string db = path("changes.db");
    std::vector<Record> stored;
    {
        // The host lives in a block of its own, so that it is gone before the test and then the
        // inspector open the file.
        monitor::HostDatabase host(db, [](const std::string&) {});
        ASSERT_TRUE(host.set_up()) << host.error();
        std::vector<monitor::RoundRows> rounds;
        // 80 rounds, 5 seconds apart. l1_n runs from 200 to 208 and starts over, genset_kwh counts
        // from 0 to 79, so neighbouring rows differ and a record shown under another row's number
        // is noticed.
        for (unsigned n = 0; n < 80; ++n) {
            Record r = blank_record(101);
            r[offsetof(Varnok_Data_t, l1_n)] = static_cast<unsigned char>(200 + n % 9);
            r[offsetof(Varnok_Data_t, genset_kwh)] = static_cast<unsigned char>(n);
            stored.push_back(r);
            rounds.push_back({101, monitor::TimeText::utc_at(1714564800 + 5 * n), {r}, std::nullopt});
        }
        ASSERT_TRUE(host.write(rounds.begin(), rounds.end())) << host.error();
    }
    // Row 40 is a change of the second group (rows 33 to 64).
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    // A zero byte in front of the stored bytes shifts them, so that row 40 cannot be read back.
    EXPECT_EQ(sqlite3_exec(raw, "UPDATE history SET record = x'00' || record WHERE id = 40;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    const Output run = inspect({"--db", db});
    EXPECT_EQ(run.exit_code, 1);
    std::string lost;
    // A change builds on the rows before it in its group, so rows 33 to 39 still read, while 40 to
    // 64 are lost: 25 lines on stderr. The next group starts afresh at row 65.
    for (int row = 40; row <= 64; ++row)
        lost += "varnok-inspect: " + db + ": history row " + std::to_string(row) +
                " cannot be read back: its group is damaged\n";
    EXPECT_EQ(run.err, lost);
    const std::vector<Json::Value> lines = json_lines(run.out);
    // 55 rows remain: 1 to 39 and 65 to 80.
    ASSERT_EQ(lines.size(), 80U - 25U);
    for (const Json::Value& line : lines) {
        const auto row = line["row"].asInt64();
        EXPECT_TRUE(row < 40 || row > 64) << row;
        const Record& record = stored[static_cast<std::size_t>(row - 1)];
        EXPECT_EQ(line["l1_n"].asUInt(), record[offsetof(Varnok_Data_t, l1_n)]) << row;
        EXPECT_EQ(line["genset_kwh"].asUInt(), record[offsetof(Varnok_Data_t, genset_kwh)]) << row;
        EXPECT_EQ(line["stored_time"].asString(), monitor::TimeText::utc_at(1714564800 + 5 * (row - 1)));
    }
}

// Whether a history row is a record the host restored from its cache at a
// start, in every version of the file it has written: said of the restore
// in a file with the mark, false for every row of a file from before it
// (changes without the mark, or whole rows); in CSV as the last column,
// after the alarm texts, so that the columns before keep their places.
TEST_F(InspectorTest, EveryHistoryRowSaysWhetherItIsARestoreInEveryVersion) {
    // The three shapes of a history file: changes with the column restored, changes without it,
    // and records stored whole.
    enum class Made { WithTheMark, WithoutTheMark, WholeRows };
    struct Case {
        const char* name;
        Made made;
        std::vector<std::string> marks;
    };
    // The second and third files expect false throughout; in the second, the middle row was even
    // written as a restore, but the mark went with the dropped column.
    const Case cases[] = {
        {"marked", Made::WithTheMark, {"false", "true", "false"}},
        {"changes without the mark", Made::WithoutTheMark, {"false", "false", "false"}},
        {"whole rows", Made::WholeRows, {"false", "false", "false"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string db;
        if (c.made == Made::WholeRows) {
            db = write_history({{101, "2024-05-01T10:00:00Z", blank_record(101)},
                                {101, "2024-05-01T10:00:05Z", blank_record(101)},
                                {101, "2024-05-01T10:00:10Z", blank_record(101)}});
        } else {
            db = path(std::to_string(&c - cases) + ".db");
            {
                monitor::HostDatabase host(db, [](const std::string&) {});
                ASSERT_TRUE(host.set_up()) << host.error();
                std::vector<monitor::RoundRows> rounds;
                for (unsigned n = 0; n < 3; ++n) {
                    rounds.push_back({101, monitor::TimeText::utc_at(1714557600 + 5 * n),
                                      {blank_record(101)}, std::nullopt});
                    // The middle one of the three rounds is the restore, so a mark put on a
                    // neighbouring row is noticed.
                    rounds.back().restored = n == 1;
                }
                ASSERT_TRUE(host.write(rounds.begin(), rounds.end())) << host.error();
            }
            if (c.made == Made::WithoutTheMark) {
                // As a host before the mark left it.
                sqlite3* raw = nullptr;
                ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
                // The schema version goes back together with the column, so that the file does not
                // claim a column it lacks.
                EXPECT_EQ(sqlite3_exec(raw,
                                       "ALTER TABLE history DROP COLUMN restored;"
                                       " PRAGMA user_version = 1;",
                                       nullptr, nullptr, nullptr),
                          SQLITE_OK);
                sqlite3_close(raw);
            }
        }
        const Output csv = inspect({"--db", db, "--keys", "rpm,alarm_list", "--csv"});
        ASSERT_EQ(csv.exit_code, 0) << csv.err;
        const std::vector<std::string> lines = text_lines(csv.out);
        ASSERT_EQ(lines.size(), c.marks.size() + 1) << csv.out;
        EXPECT_EQ(split_csv_line(lines[0]).back(), "restored") << lines[0];
        // Index 4 follows row, stored_data_id, stored_time and rpm.
        EXPECT_EQ(split_csv_line(lines[0])[4], "alarm_1") << "the columns before keep their places";
        const Output json = inspect({"--db", db, "--keys", "rpm"});
        ASSERT_EQ(json.exit_code, 0) << json.err;
        const std::vector<Json::Value> objects = json_lines(json.out);
        ASSERT_EQ(objects.size(), c.marks.size());
        for (std::size_t i = 0; i < c.marks.size(); ++i) {
            // lines[0] is the header, so the row at i stands at i + 1; the JSON objects have no
            // such offset.
            EXPECT_EQ(split_csv_line(lines[i + 1]).back(), c.marks[i]) << lines[i + 1];
            EXPECT_EQ(objects[i]["restored"].asBool(), c.marks[i] == "true") << objects[i];
        }
    }
}

// A running host holds its database for itself (SQLite's exclusive locking
// mode, WAL): the inspector cannot read it, and says so in one line naming
// the holder and the two ways to read it. Here the test holds the file as
// the host does; let go, the same file reads.
TEST_F(InspectorTest, ADatabaseHeldByARunningHostSaysSoAndHowToReadIt) {
    const std::string db = write_history({{101, "2024-05-01 10:00:00", blank_record(101)}});
    sqlite3* host = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &host, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Setting the locking mode takes no lock by itself: SQLite takes one at the next access and
    // then keeps it after the transaction ends. The empty write transaction makes sure that this
    // connection holds the file before the inspector starts.
    ASSERT_EQ(sqlite3_exec(host,
                           "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL;"
                           " BEGIN IMMEDIATE; COMMIT;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(host);

    const Output held = inspect({"--db", db});
    EXPECT_EQ(held.exit_code, 1);
    EXPECT_EQ(held.out, "");
    // The holder named is this test program, since the connection lives in it: hence its own
    // process number and the name inspector_tests. The -wal file has to be copied too, because it
    // can hold commits not yet in the main file.
    EXPECT_EQ(held.err, "varnok-inspect: " + db + ": held by a running host (process " +
                            std::to_string(::getpid()) +
                            " (inspector_tests)), which lets nothing else read it: stop the "
                            "host, or copy " +
                            db + " and " + db +
                            "-wal together to another folder and read the copy\n");

    // Closing gives the lock back, so the second run finds the file free.
    sqlite3_close(host);
    const Output free = inspect({"--db", db});
    EXPECT_EQ(free.exit_code, 0) << free.err;
    EXPECT_EQ(json_lines(free.out).size(), 1U);
}

// Arguments: --help answers on stdout and succeeds; a wrong call gets the
// usage on stderr and exit code 2.
struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
};

// Help wins even after other arguments, so missing.bin need not exist. The other calls are refused
// with 2: two sources or none, options that belong to another source, values out of range such as
// port 65536 or the date 2026-02-30. "-1h" to "-2h" is refused because the window would end an
// hour before it starts.
const ArgsCase kArgsCases[] = {
    {"Help", {"--help"}, 0},
    {"ShortHelp", {"-h"}, 0},
    {"HelpAfterOtherArguments", {"--file", "missing.bin", "--help"}, 0},
    {"UnknownArgument", {"--bogus"}, 2},
    {"NoSource", {}, 2},
    {"TwoSources", {"--db", "a.db", "--file", "b.bin"}, 2},
    {"BadDataId", {"--db", "a.db", "--data-id", "x"}, 2},
    {"DataIdWithoutDb", {"--file", "b.bin", "--data-id", "7"}, 2},
    {"FileAndBroker", {"--file", "b.bin", "--subscribe", "localhost"}, 2},
    {"BrokerOptionWithoutSubscribe", {"--file", "b.bin", "--site", "plant-7"}, 2},
    {"DataIdWithSubscribe", {"--subscribe", "localhost", "--data-id", "7"}, 2},
    {"PrefixWithSlash", {"--subscribe", "localhost", "--prefix", "smd/x"}, 2},
    {"SiteWithWildcard", {"--subscribe", "localhost", "--site", "plant-#"}, 2},
    {"EmptySite", {"--subscribe", "localhost", "--site", ""}, 2},
    {"CountZero", {"--subscribe", "localhost", "--count", "0"}, 2},
    {"CountNotANumber", {"--subscribe", "localhost", "--count", "2x"}, 2},
    {"PortZero", {"--subscribe", "localhost:0"}, 2},
    {"PortTooLarge", {"--subscribe", "localhost:65536"}, 2},
    {"EmptyPort", {"--subscribe", "localhost:"}, 2},
    {"EmptyHost", {"--subscribe", ":1883"}, 2},
    {"UnclosedBracket", {"--subscribe", "[::1:1883"}, 2},
    {"PasswordFileWithoutUsername", {"--subscribe", "localhost", "--password-file", "pw"}, 2},
    {"SubscribeWithoutBroker", {"--subscribe"}, 2},
    {"SinceNotATime", {"--db", "a.db", "--since", "yesterday"}, 2},
    {"UntilNotADate", {"--db", "a.db", "--until", "2026-02-30"}, 2},
    {"UntilBeforeSince", {"--db", "a.db", "--since", "-1h", "--until", "-2h"}, 2},
    {"RelativeNow", {"--db", "a.db", "--now", "-1h"}, 2},
    {"WindowOfAFile", {"--file", "b.bin", "--since", "-1h"}, 2},
    {"LastZero", {"--db", "a.db", "--last", "0"}, 2},
    {"KeysWithoutAList", {"--db", "a.db", "--keys"}, 2},
};

class Arguments : public InspectorTest, public testing::WithParamInterface<ArgsCase> {};

TEST_P(Arguments, HelpOnStdoutOrUsageErrorOnStderr) {
    const Output run = inspect(GetParam().args);
    EXPECT_EQ(run.exit_code, GetParam().exit_code);
    // The usage goes to one stream and the other must stay empty; the exit code says which is
    // which.
    const std::string& usage = GetParam().exit_code == 0 ? run.out : run.err;
    const std::string& other = GetParam().exit_code == 0 ? run.err : run.out;
    // With --help the usage is the very first text. After a wrong call something else must come
    // first, and the loop below finds the usage further on.
    EXPECT_EQ(usage.rfind("usage: varnok-inspect", 0) == 0, GetParam().exit_code == 0) << usage;
    for (const char* part : {"usage: varnok-inspect", "--all-slots", "older texts", "--help",
                             "--subscribe HOST[:PORT]", "--client-id", "--count N", "--since TIME",
                             "--last N", "--keys K1,K2", "Exit status"})
        EXPECT_NE(usage.find(part), std::string::npos) << part << " missing in:\n" << usage;
    EXPECT_EQ(other, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Arguments, testing::ValuesIn(kArgsCases), CaseName());

}  // namespace
