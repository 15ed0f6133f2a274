// Alarm evaluation: the fixed status signals, the battery voltage, the alarm
// list classes and the report decision, run by a completed round.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/driver/varnok_fixture.h"

namespace {

using Call = RecordingController::Call;

// Loads a hand-made record into the device and checks the threshold calls that its alarm
// evaluation makes on the recording controller. run() turns the CheckThresholdBool calls into
// Signals in call order, so that a test can compare whole lists: the four fixed status signals
// come first, then one for each alarm list entry. The battery voltage goes through CheckThreshold
// instead and is read from the controller directly.
struct Signal {
    int level;
    std::string key, code, name, text;
    bool value;
    unsigned short number;
    bool operator==(const Signal& o) const {
        return level == o.level && key == o.key && code == o.code && name == o.name &&
               text == o.text && value == o.value && number == o.number;
    }
};
// GoogleTest prints a mismatching Signal through this operator; without it a failure would show
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Signal& s) {
    return os << "{" << s.level << " " << s.key << " " << s.code << " " << s.name << " " << s.text
              << " " << s.value << " " << s.number << "}";
}

struct AlarmTest : VarnokFixture, testing::Test {
    Varnok_Data_t record = zero_record();

    std::vector<Signal> run() {
        // Dropping the earlier calls leaves just those that the restore below causes, so a test
        // can call run() once per case.
        controller->calls.clear();
        restore(record);
        std::vector<Signal> out;
        for (const Call& c : controller->of("CheckThresholdBool")) {
            out.push_back({c.level, c.key, c.code, c.name, c.text, c.flag, c.number});
        }
        return out;
    }
    void list(const std::vector<std::string>& texts) {
        record.alarm_count = static_cast<std::uint8_t>(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // strncpy fills a shorter text up with zeros but adds no terminator to one of
            // kAlarmTextSize characters; the slot byte after it keeps its zero from zero_record().
            std::strncpy(record.alarm_list[i], texts[i].c_str(), kAlarmTextSize);
        }
    }
};

const Signal kSd{2, "alarmList_sd", "05024", "其他告警", "停机", false, 1};
const Signal kBoc{2, "alarmList_boc", "05024", "其他告警", "断路器断开,冷却停机", false, 2};
const Signal kOther{2, "alarmList_other", "05024", "其他告警", "其他故障告警", false, 3};

// Works on a copy, so the shared constants keep their value of false.
Signal with(Signal s, bool value) {
    s.value = value;
    return s;
}

TEST_F(AlarmTest, FixedSignalsComeFirstInTheirOrder) {
    // Mode 2 keeps the manual signal false; the zero of an empty record would raise it.
    record.controllerMode = 2;
    const std::vector<Signal> expected{
        {1, "zet40_0", "05009", "油机启动", "油机启动", false, 1},
        {1, "zet40_1", "05023", "手动控制状态", "手动控制状态", false, 2},
        {1, "zet40_3", "05010", "低油压告警", "低油压告警", false, 4},
        {1, "zet40_4", "05013", "高温告警", "高温告警", false, 5},
    };
    EXPECT_EQ(run(), expected);

    const auto ops = controller->ops();
    const auto first_bool = std::find(ops.begin(), ops.end(), "CheckThresholdBool");
    EXPECT_EQ(*(first_bool + 4), "CheckThreshold") << "battery follows the four status signals";
    const Call battery = controller->of("CheckThreshold").at(0);
    EXPECT_EQ(battery.key, "ZET40_battery");
    EXPECT_EQ(battery.name, "电池电压");
    EXPECT_EQ(battery.level, 6);
}

TEST_F(AlarmTest, BatteryIsPassedAsTheRecordsOwnAlignedField) {
    record.battery_voltage = 24.5F;
    run();
    const Call battery = controller->of("CheckThreshold").at(0);
    EXPECT_EQ(battery.value, 24.5F);
    // Byte 92 is where battery_voltage lies in the record. Comparing addresses tells the field
    // itself from a temporary that holds the same 24.5.
    const auto* field = reinterpret_cast<const unsigned char*>(&device.data()) + 92;
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(battery.value_ref), field);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(battery.value_ref) % alignof(float), 0U);
}

// Running follows output bit 0x0040 and high temperature input bit 0x0010, low oil needs input bit
// 0x0008 together with running, and of the modes tried only 2 is not manual. 0xFFBF and 0xFFE7 are
// the complements of 0x0040 and 0x0018, so a mask on a wrong bit would raise a signal in that row.
TEST_F(AlarmTest, StatusBits) {
    struct Case {
        std::uint16_t outputs, inputs;
        std::int16_t mode;
        bool running, manual, low_oil, high_temp;
    } cases[] = {
        {0x0000, 0x0000, 2, false, false, false, false},
        {0x0040, 0x0000, 2, true, false, false, false},
        {0x0000, 0x0008, 2, false, false, false, false},  // oil input ignored while stopped
        {0x0040, 0x0008, 2, true, false, true, false},
        {0x0000, 0x0010, 0, false, true, false, true},
        {0xFFBF, 0xFFE7, -1, false, true, false, false},  // every other bit set
        {0x0040, 0x0018, 1, true, true, true, true},
    };
    for (const Case& c : cases) {
        record.bin_outputs = c.outputs;
        record.bin_inputs = c.inputs;
        record.controllerMode = c.mode;
        const auto signals = run();
        ASSERT_GE(signals.size(), 4U);
        EXPECT_EQ(signals[0].value, c.running) << c.outputs;
        EXPECT_EQ(signals[1].value, c.manual) << c.mode;
        EXPECT_EQ(signals[2].value, c.low_oil) << c.outputs << " " << c.inputs;
        EXPECT_EQ(signals[3].value, c.high_temp) << c.inputs;
    }
}

// SD is looked for before BOC, in capitals only, and a text with neither falls to the last class.
// The value is true only for a "!" at the very start, so "Oil !low" gives false.
TEST_F(AlarmTest, AlarmListEntriesAreClassedOneCallEach) {
    struct Case {
        std::vector<std::string> texts;
        std::vector<Signal> calls;
    } cases[] = {
        {{}, {}},
        {{"!SD and BOC"}, {with(kSd, true)}},
        {{"BOC open"}, {with(kBoc, false)}},
        {{"!sd boc lower case"}, {with(kOther, true)}},
        {{"Oil !low"}, {with(kOther, false)}},
        {{""}, {with(kOther, false)}},
        {{"!SD one", "SD two", "!BOC"}, {with(kSd, true), with(kSd, false), with(kBoc, true)}},
    };
    for (const Case& c : cases) {
        record = zero_record();
        list(c.texts);
        const auto signals = run();
        // The first four signals are the fixed ones, made in every case; what follows belongs to
        // the list.
        EXPECT_EQ(std::vector<Signal>(signals.begin() + 4, signals.end()), c.calls)
            << c.texts.size() << " entries";
    }
}

TEST_F(AlarmTest, ACachedRecordNeverLeadsBeyondTheList) {
    record.alarm_count = 255;
    // Slot 0 fills all 51 bytes with no terminator; slot 1 starts with "SD".
    std::memset(record.alarm_list[0], 'X', kAlarmSlotSize);
    // Slot 1 lies directly behind slot 0, so a read running past slot 0 would meet this SD and
    // class slot 0 as kSd instead of kOther.
    std::strcpy(record.alarm_list[1], "SD");
    const auto signals = run();
    ASSERT_EQ(signals.size(), 4U + kAlarmSlots);
    EXPECT_EQ(signals[4], kOther) << "slot 0 is read within its own 51 bytes";
    EXPECT_EQ(signals[5], kSd);
}

// The neighbours 29 and 31 are tried beside 30 because the match is on that one value and not on a
// range.
TEST_F(AlarmTest, ReportUnlessTheControllerIsQuiet) {
    struct Case {
        std::uint16_t reg_79;
        unsigned char report;
    } cases[] = {{30, 0}, {0, 1}, {29, 1}, {31, 1}};
    for (const Case& c : cases) {
        record.reg_79 = c.reg_79;
        const auto signals = run();
        EXPECT_EQ(signals.size(), 4U) << "every call is made either way";
        EXPECT_EQ(device.reportFlag, c.report) << c.reg_79;
    }
    // A quiet controller leaves the flag as it finds it.
    device.reportFlag = 1;
    device.RunCheckThreshold();
    EXPECT_EQ(device.reportFlag, 1);
}

}  // namespace
