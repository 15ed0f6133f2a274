// The upstream values message of a device: what a JSON reader gets of its
// shown values (a number, null where not finite, the refusals apart), its
// units, its state and the age of its last completed round on the host's
// clock moved by hand.
#include "monitor/report/values_message.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace monitor {
namespace {

// A parse failure is recorded with the text but does not stop the test, so later checks may then
// fail on an incomplete value as well.
Json::Value parse(const std::string& text) {
    std::istringstream in(text);
    Json::Value v;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << text;
    return v;
}

// Holds one slot with a shown value of each kind: a finite number, NaN, both infinities and a
// refusal. No round has completed in it yet.
class ValuesMessageTest : public ::testing::Test {
protected:
    ValuesMessageTest() {
        // Ages are measured on this clock, so it must stand still unless a test moves it. The
        // destructor gives real time back to the tests that follow in the same process.
        HostClock::use_manual_time();
        DeviceConfig config;
        config.name = "genset east";
        config.data_id = 101;
        config.show = {"battery_voltage", "l1_n", "rpm", "oil_pressure", "zet40"};
        config.units = {{"battery_voltage", "V"}, {"rpm", "rpm"}};
        slot_ = std::make_unique<DeviceSlot>(io_, config, "varnok.so");
        slot_->app.shown.time = "2026-12-15T10:35:07Z";
        // Values pair with `config.show` by position: battery_voltage is 27.5, l1_n is NaN, rpm
        // and oil_pressure are the infinities, and zet40 has no value but a refusal text. Changing
        // one list means changing the other.
        slot_->app.shown.values = {{27.5F, {}},
                                   {std::numeric_limits<float>::quiet_NaN(), {}},
                                   {std::numeric_limits<float>::infinity(), {}},
                                   {-std::numeric_limits<float>::infinity(), {}},
                                   {std::nullopt, "no such key"}};
    }
    ~ValuesMessageTest() override { HostClock::use_real_time(); }

    // Declared before the slot, which is built on it and so must be destroyed first.
    boost::asio::io_context io_;
    std::unique_ptr<DeviceSlot> slot_;
};

TEST_F(ValuesMessageTest, NonFiniteValuesAreNullAndRefusalsStandApart) {
    const Json::Value v = parse(values_message(*slot_));
    EXPECT_EQ(v["time"], "2026-12-15T10:35:07Z");
    EXPECT_EQ(v["device"], "genset east");
    EXPECT_EQ(v["data_id"], 101);
    EXPECT_DOUBLE_EQ(v["values"]["battery_voltage"].asDouble(), 27.5);
    for (const char* key : {"l1_n", "rpm", "oil_pressure"}) {
        // Checked apart from the null below, because reading a missing key from a const
        // Json::Value also gives null.
        ASSERT_TRUE(v["values"].isMember(key)) << key << ": every shown key is there";
        EXPECT_TRUE(v["values"][key].isNull()) << key;
    }
    EXPECT_FALSE(v["values"].isMember("zet40"));
    EXPECT_EQ(v["refused"], parse(R"({"zet40": "no such key"})"));
    EXPECT_EQ(v["units"], parse(R"({"battery_voltage": "V", "rpm": "rpm"})"));
}

// Names, units and refusal texts are the configuration's and the device's:
// any UTF-8, quotes, backslashes and control characters read back as given.
TEST_F(ValuesMessageTest, AwkwardTextsReadBackAsGiven) {
    const std::string texts[] = {"genset \"east\"", "C:\\units\\", "two\nlines\ttab\x01",
                                 "通信中断 °C", "\x7f"};
    for (const std::string& text : texts) {
        slot_->config.name = text;
        slot_->config.units = {{"battery_voltage", text}};
        // The last value is zet40's, the one that carries a refusal.
        slot_->app.shown.values.back().refusal = text;
        const Json::Value v = parse(values_message(*slot_));
        EXPECT_EQ(v["device"], text);
        EXPECT_EQ(v["units"]["battery_voltage"], text);
        EXPECT_EQ(v["refused"]["zet40"], text);
    }
}

TEST_F(ValuesMessageTest, TheAgeIsTheLastCompletedRoundsWhenTheMessageIsMade) {
    // Null and 0 mean different things here: null is no completed round at all, 0 is a round
    // completed at this very moment.
    EXPECT_TRUE(parse(values_message(*slot_))["age_s"].isNull()) << "no round completed yet";
    slot_->app.ever_completed = true;
    slot_->app.last_completed = HostClock::now();
    EXPECT_EQ(parse(values_message(*slot_))["age_s"], 0);
    // No round completes in between, so the age grows by exactly the 95 s the clock was moved.
    HostClock::advance(std::chrono::seconds(95));
    EXPECT_EQ(parse(values_message(*slot_))["age_s"], 95);
}

TEST_F(ValuesMessageTest, TheStateIsThePagesName) {
    struct Case {
        bool completed;
        bool lost;
        bool disabled;
        const char* state;
    };
    // More flags are set from row to row, which fixes the precedence: a lost device is comm_lost
    // although it has completed rounds, and a disabled one is disabled although it is also lost.
    const Case cases[] = {
        {false, false, false, "starting"},
        {true, false, false, "polling"},
        {true, true, false, "comm_lost"},
        {true, true, true, "disabled"},
    };
    for (const Case& c : cases) {
        // The one slot is reused, so all three flags are set for each case and nothing carries
        // over from the one before.
        slot_->app.ever_completed = c.completed;
        slot_->watch.lost = c.lost;
        slot_->disabled = c.disabled;
        EXPECT_EQ(parse(values_message(*slot_))["state"], c.state);
    }
}

}  // namespace
}  // namespace monitor
