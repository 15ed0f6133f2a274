// Get_Value: readiness, age and key, in that order, and each key's field.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <stdexcept>
#include <string>

#include "drivers/varnok/register_map.h"
#include "tests/driver/varnok_fixture.h"

namespace {

using boost::posix_time::second_clock;
using boost::posix_time::seconds;

// Turns both outcomes into text so that one comparison covers them. An answer prints with six
// decimals, 65535 as "answered 65535.000000". An exception other than out_of_range passes through
// and fails the test.
std::string refusal(const Varnok& device, const std::string& key, unsigned int id = 0) {
    try {
        const float v = device.Get_Value(id, key);
        return "answered " + std::to_string(v);
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

// Neighbouring fields get different values, so a key wired to the wrong one shows up. The extremes
// test the conversion to float, which has 24 bits of precision: 0xFFFFFFFF rounds to 4294967296
// and 16777217 to 16777216. controllerMode is negative to show that its sign survives, and rpm is
// the largest 16-bit value.
Varnok_Data_t hand_built() {
    Varnok_Data_t r = zero_record();
    r.l1_n = 1; r.l2_n = 2; r.l3_n = 3; r.l1_l2 = 4; r.l2_l3 = 5; r.l3_l1 = 6;
    r.l1_i = 7; r.l2_i = 8; r.l3_i = 9;
    r.mains_l1_n = 10; r.mains_l2_n = 11; r.mains_l3_n = 12;
    r.mains_l1_l2 = 13; r.mains_l2_l3 = 14; r.mains_l3_l1 = 15; r.mains_freq = 50;
    r.battery_voltage = 26.3F; r.dplus = 27.1F; r.oil_presure = 4.2F;
    r.engine_temp = 85; r.bin_inputs = 0x18; r.bin_outputs = 0x40; r.iom_bin_inp = 0xA5;
    r.breaker_state = 2; r.run_hours = 1234.5F; r.maintainance = 300; r.num_starts = 77;
    r.genset_kwh = 0xFFFFFFFFU; r.genset_kvarh = (1U << 24) + 1; r.num_estops = 3; r.shutdowns = 4;
    r.controllerMode = -1; r.rpm = 65535;
    r.reg_79 = 30;  // a quiet record: no report
    return r;
}

// The test framework builds a new object for each test, so every test starts with a freshly
// initialised device that has completed no round.
struct ValueLookupTest : VarnokFixture, testing::Test {};

// The expected text means "data not ready". An unknown key gets it too, because readiness is
// judged before the key.
TEST_F(ValueLookupTest, NotReadyBeforeTheFirstRound) {
    EXPECT_EQ(refusal(device, "l1_n"), "数据未就绪");
    EXPECT_EQ(refusal(device, "no such key"), "数据未就绪");
}

TEST_F(ValueLookupTest, EveryKeyAnswersItsField) {
    restore(hand_built());
    const struct {
        const char* key;
        float value;
    } cases[] = {
        {"l1_n", 1}, {"l2_n", 2}, {"l3_n", 3}, {"l1_l2", 4}, {"l2_l3", 5}, {"l3_l1", 6},
        {"l1_i", 7}, {"l2_i", 8}, {"l3_i", 9}, {"mains_l1_n", 10}, {"mains_l2_n", 11},
        {"mains_l3_n", 12}, {"mains_l1_l2", 13}, {"mains_l2_l3", 14}, {"mains_l3_l1", 15},
        {"mains_freq", 50}, {"battery_voltage", 26.3F}, {"dplus", 27.1F}, {"oil_presure", 4.2F},
        {"engine_temp", 85}, {"bin_inputs", 0x18}, {"bin_outputs", 0x40}, {"iom_bin_inp", 0xA5},
        {"breaker_state", 2}, {"run_hours", 1234.5F}, {"maintainance", 300}, {"num_starts", 77},
        {"genset_kwh", 4294967296.0F}, {"genset_kvarh", 16777216.0F}, {"num_estops", 3},
        {"shutdowns", 4}, {"controllerMode", -1.0F}, {"rpm", 65535.0F},
    };
    // Ties the list to the driver's table: a value key added there without a case here fails this
    // line.
    EXPECT_EQ(std::size(cases), kValueKeyCount);
    for (const auto& c : cases) {
        // Floats must come back bit for bit.
        const float got = device.Get_Value(0, c.key);
        EXPECT_EQ(std::memcmp(&got, &c.value, sizeof got), 0) << c.key << " gave " << got;
    }
    // The id does not affect the answer: both ends of its range give the same value.
    EXPECT_EQ(device.Get_Value(0, "rpm"), device.Get_Value(0xFFFFFFFFU, "rpm"));
}

TEST_F(ValueLookupTest, CachedFloatsComeBackBitForBit) {
    Varnok_Data_t r = hand_built();
    // In order: a signalling NaN, a quiet NaN, a negative signalling NaN, the smallest denormal
    // and negative zero. Arithmetic or a conversion on the way could change some of them, for
    // example by making a signalling NaN quiet.
    const std::uint32_t patterns[] = {0x7f800001U, 0x7fc00000U, 0xffbfffffU, 0x00000001U, 0x80000000U};
    for (std::uint32_t bits : patterns) {
        std::memcpy(&r.battery_voltage, &bits, 4);
        std::memcpy(&r.run_hours, &bits, 4);
        restore(r);
        for (const char* key : {"battery_voltage", "run_hours"}) {
            const float got = device.Get_Value(0, key);
            // Compared as integers, since a NaN never equals itself and -0.0 equals 0.0.
            std::uint32_t got_bits;
            std::memcpy(&got_bits, &got, 4);
            EXPECT_EQ(got_bits, bits) << key;
        }
    }
}

// The expected text means "variable not supported". reg_79 is a field of the record and
// ZET40_battery the signal that checks the battery, yet neither can be asked for as a value.
TEST_F(ValueLookupTest, KeysMatchExactlyAndCaseSensitively) {
    restore(hand_built());
    for (const char* key : {"L1_N", "l1_n ", "", "reg_79", "alarm_count", "ZET40_battery"}) {
        EXPECT_EQ(refusal(device, key), "不支持变量") << key;
    }
}

// The limit is inclusive: 60 seconds still answers and 61 is refused with "data timed out". A time
// stamp in the future counts as fresh, so a clock put back an hour does not silence the device.
TEST_F(ValueLookupTest, AgeLimitIsSixtySecondsOnTheLocalClock) {
    restore(hand_built());
    struct Case {
        long age;
        const char* key;
        const char* expected;
    } cases[] = {
        {0, "rpm", "answered 65535.000000"},
        {60, "rpm", "answered 65535.000000"},
        {61, "rpm", "数据已超时"},
        {3600, "rpm", "数据已超时"},
        {61, "no such key", "数据已超时"},  // age is judged before the key
        {-3600, "rpm", "answered 65535.000000"},  // clock put back
    };
    for (const Case& c : cases) {
        // A second may tick between setting and asking: at 60, ask once more.
        device.lastUpdate = second_clock::local_time() - seconds(c.age);
        const std::string got = refusal(device, c.key);
        // Only the case at the limit can be tipped over by a tick, from 60 to 61. The second
        // attempt is judged here and continue skips the check below, which would use the outdated
        // first answer.
        if (c.age == 60 && got == "数据已超时") {
            device.lastUpdate = second_clock::local_time() - seconds(c.age);
            EXPECT_EQ(refusal(device, c.key), c.expected) << c.age;
            continue;
        }
        EXPECT_EQ(got, c.expected) << c.age;
    }
}

TEST_F(ValueLookupTest, AStaleDeviceAnswersAgainAfterTheNextRound) {
    restore(hand_built());
    // Moves the time stamp back past the limit and leaves the record as it is, so age alone causes
    // the refusal.
    device.lastUpdate -= seconds(120);
    EXPECT_EQ(refusal(device, "l1_n"), "数据已超时");
    // Restoring completes a round, which renews lastUpdate.
    restore(hand_built());
    EXPECT_EQ(device.Get_Value(0, "l1_n"), 1.0F);
}

}  // namespace
