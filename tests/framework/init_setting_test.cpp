// Settings loading: mode, per-signal alarm ids and names, and the hand-over
// to the Modbus master.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>
#include <string>

#include "tests/framework/test_device.h"

namespace {

// Drives InitSetting with JSON text and checks both what it stores in the device and what it
// writes to stdout. The text is parsed here, where a syntax error fails the test through the
// reader's own message, and the value then goes to a SmallDevice whose data id is 42. The order
// seen from outside is data id, mode, signal entries, master settings, and several tests pin how
// far a call got before it failed.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
}

struct InitSettingTest : testing::Test {
    SmallDevice device;
    InitSettingTest() { device.set_data_id(42); }

    // Compares the result while stdout is captured, then returns the text. Calls expected to throw
    // bypass this helper, because an exception would leave the capture open and the next
    // CaptureStdout would abort.
    std::string apply(const std::string& json, int expected_result = 0) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(device.InitSetting(parse(json)), expected_result);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(InitSettingTest, WithoutAppSettingOnlyTheDataIdIsTaken) {
    EXPECT_EQ(apply(R"({"address": 3})"), "");
    EXPECT_EQ(device.data().data_id, 42U);
    EXPECT_EQ(device.mode(), 1);
    EXPECT_EQ(device.slave_address(), 3) << "the master's settings still apply";
    EXPECT_EQ(apply(R"({"appSetting": "3"})"), "") << "appSetting that is not an object";
    EXPECT_EQ(apply(R"({"appSetting": {"b_mode": null}})"), "");
    EXPECT_EQ(device.mode(), 1);
}

// One device takes all the cases in turn, so each mode must replace the one before. In " -7x" the
// leading blank is skipped and parsing stops at x, giving -7, while "x" has no digits and gives 0.
// The "here 1" line appears for mode 3 only.
TEST_F(InitSettingTest, ModeIsParsedLikeAtoi) {
    struct Case {
        const char* b_mode;
        int mode;
        const char* out;
    } cases[] = {
        {R"("3")", 3, "InitSetting 42 b_mode_:3\nhere 1\n"},
        {R"("03")", 3, "InitSetting 42 b_mode_:3\nhere 1\n"},
        {R"(" -7x")", -7, "InitSetting 42 b_mode_:-7\n"},
        {R"("x")", 0, "InitSetting 42 b_mode_:0\n"},
        {"3", 3, "InitSetting 42 b_mode_:3\nhere 1\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(apply(std::string(R"({"appSetting": {"b_mode": )") + c.b_mode + "}}"), c.out)
            << c.b_mode;
        EXPECT_EQ(device.mode(), c.mode) << c.b_mode;
    }
}

TEST_F(InitSettingTest, ModeThreeReadsEverySignalEntry) {
    // Level and value are seeded for "full" alone, so its line shows 2 and 1.25 while "empty"
    // falls back to zeros.
    device.alarmLevels["full"] = 2;
    device.alarmValues["full"] = 1.25F;
    const std::string out = apply(R"({
        "appSetting": {"b_mode": "3"},
        "thresholdSetting": {
            "full":  {"SignalName": "油机启动", "NMAlarmID": "N1", "ID": "7", "SignalNumber": "001"},
            "empty": {},
            "text":  "not an entry",
            "num":   5
        }})");
    // Entries come out in key order, not in the order written: empty, full, num, text. The two
    // that are not objects get their "here" line and nothing more.
    EXPECT_EQ(out,
              "InitSetting 42 b_mode_:3\n"
              "here 1\n"
              "here 2\n"
              "here empty\n"
              "42 NMAlarmID is missing\n"
              "42 ID is missing\n"
              "42 SignalNumber is missing\n"
              "mobile:empty:;;; level:0 value:0\n"
              "here full\n"
              "mobile:full:N1;7;001; level:2 value:1.25\n"
              "here num\n"
              "here text\n");
    // Each of the three ids is followed by a semicolon even when it is missing, so the positions
    // stay fixed.
    EXPECT_EQ(device.alarm_ids().at("full"), "N1;7;001;");
    EXPECT_EQ(device.alarm_ids().at("empty"), ";;;");
    EXPECT_EQ(device.alarm_ids().size(), 2U);
    EXPECT_EQ(device.signal_names().at("full"), "油机启动");
    EXPECT_EQ(device.signal_names().count("empty"), 0U);
    EXPECT_EQ(device.alarmLevels.at("empty"), 0) << "the diagnostic line enters missing keys";
    EXPECT_EQ(device.alarmValues.at("empty"), 0.0F);
}

TEST_F(InitSettingTest, ModeThreeWithoutThresholdsWritesOnlyHereOne) {
    EXPECT_EQ(apply(R"({"appSetting": {"b_mode": "3"}})"), "InitSetting 42 b_mode_:3\nhere 1\n");
    EXPECT_TRUE(device.alarm_ids().empty());
}

TEST_F(InitSettingTest, LaterCallsAddAndOverwriteAndKeepTheMode) {
    apply(R"({"appSetting": {"b_mode": "3"},
              "thresholdSetting": {"a": {"SignalName": "A1", "ID": "1"}, "b": {"ID": "2"}}})");
    // No appSetting this time, yet the entries are read because mode 3 from the first call still
    // holds.
    apply(R"({"thresholdSetting": {"a": {"SignalName": "A2", "ID": "9"}, "c": {}}})");
    EXPECT_EQ(device.mode(), 3);
    EXPECT_EQ(device.alarm_ids().at("a"), ";9;;");
    EXPECT_EQ(device.alarm_ids().at("b"), ";2;;");
    EXPECT_EQ(device.alarm_ids().at("c"), ";;;");
    EXPECT_EQ(device.signal_names().at("a"), "A2");
}

TEST_F(InitSettingTest, MasterResultIsReturned) {
    // The mode line is still printed, so the refused address 300 decides the result without
    // stopping the earlier steps.
    EXPECT_EQ(apply(R"({"appSetting": {"b_mode": "2"}, "address": 300})", -1),
              "InitSetting 42 b_mode_:2\n");
}

TEST_F(InitSettingTest, JsonErrorsReachTheCallerWithEarlierStepsDone) {
    testing::internal::CaptureStdout();
    // Entry "a" is stored first. The array under b's ID cannot become a string and throws, so
    // address 9 is never applied.
    EXPECT_THROW(device.InitSetting(parse(R"({"appSetting": {"b_mode": "3"},
        "thresholdSetting": {"a": {"ID": "1"}, "b": {"ID": [1]}}, "address": 9})")),
                 Json::Exception);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(device.data().data_id, 42U);
    EXPECT_EQ(device.mode(), 3);
    EXPECT_EQ(device.alarm_ids().at("a"), ";1;;");
    EXPECT_EQ(device.slave_address(), 1) << "the master's settings are not reached";

    testing::internal::CaptureStdout();
    EXPECT_THROW(device.InitSetting(parse(R"({"appSetting": {"b_mode": {}}})")), Json::Exception);
    testing::internal::GetCapturedStdout();
    // Looking up a named member in a JSON array is itself an error in jsoncpp.
    EXPECT_THROW(device.InitSetting(parse(R"([1, 2])")), Json::Exception);
}

}  // namespace
