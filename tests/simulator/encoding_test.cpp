#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "drivers/varnok/register_map.h"
#include "simulator/field_encoding.h"
#include "simulator/rtu_frame.h"

namespace {

struct RuleValues {
    Rule rule;
    std::vector<double> values;
};

// Values each rule represents exactly, with both halves of a pair non-zero
// and different, so that a swapped or mis-scaled word shows.
const RuleValues kRuleValues[] = {
    {Rule::AsIs, {0, 230, 65535}},
    {Rule::Signed, {-32768, -1, 0, 32767}},
    {Rule::Div10, {0, 12.3, 27.4, 6553.5}},
    {Rule::Div10Int, {0, 50, 6553}},
    {Rule::Div100Float, {0, 2, 655}},
    {Rule::Pair, {0, 65538, 305397760, 4294901760.0}},
    {Rule::PairDiv10, {-214748, -1, 0, 6554, 1677721}},
    {Rule::LowByte, {0, 7, 255}},
};

const RuleValues& values_for(Rule rule) {
    for (const RuleValues& v : kRuleValues) {
        if (v.rule == rule) return v;
    }
    throw std::logic_error("a rule without test values");
}

// Every row: engineering value -> registers -> the driver's decoder -> the
// same value, and no register outside the row's own is touched.
TEST(FieldEncoding, RoundTripsEveryRowThroughTheDriversDecoder) {
    for (const RegisterField& row : kRegisterMap) {
        for (double value : values_for(row.rule).values) {
            RegisterImage image;
            encode_field(row, value, image);
            unsigned char record[sizeof(Varnok_Data_t)] = {};
            decode_field(row, image.from(kPollBlocks[row.step - 1].start), record);
            EXPECT_NEAR(field_value(row, record), value, 1e-3) << row.name << " = " << value;
            for (unsigned reg = 0; reg < image.size(); ++reg) {
                if (reg >= row.reg && reg < row.reg + rule_registers(row.rule)) continue;
                ASSERT_EQ(image.get(reg), 0) << row.name << " wrote register " << reg;
            }
        }
    }
}

TEST(FieldEncoding, RefusesValuesTheRegistersCannotHold) {
    const struct {
        const char* field;
        double value;
    } cases[] = {
        {"l1_n", 65536},           {"l1_n", -1},
        {"controllerMode", 32768}, {"battery_voltage", 6553.6},
        {"mains_freq", -0.1},      {"alarm_count", 256},
        {"genset_kwh", 4294967296.0},
        {"run_hours", 214748364.8},  // value*10 passes INT32_MAX
        {"rpm", std::numeric_limits<double>::quiet_NaN()},
    };
    for (const auto& c : cases) {
        RegisterImage image;
        EXPECT_THROW(encode_field(*find_field_name(c.field), c.value, image), std::out_of_range)
            << c.field << " = " << c.value;
    }
}

// The controller packs text low byte first; the driver copies the registers'
// memory image, so the text must come back unchanged and zero-terminated.
TEST(AlarmText, PacksLowByteFirstAndZeroPads) {
    const struct {
        std::string text;
        unsigned entry;
        std::uint16_t first_register;
    } cases[] = {
        {"", 0, 0x0000},
        {"SA", 1, 0x4153},
        {"!SD Emergency stop", 14, 0x5321},
        {std::string(kAlarmTextSize, 'x'), 254, 0x7878},
    };
    for (const auto& c : cases) {
        RegisterImage image;
        for (unsigned reg = alarm_entry_register(c.entry);
             reg < alarm_entry_register(c.entry + 1); ++reg) {
            image.set(reg, 0xFFFF);  // an earlier, longer text
        }
        pack_alarm_text(c.text, c.entry, image);
        EXPECT_EQ(alarm_entry_register(c.entry), kAlarmListStart + 25 * c.entry);
        EXPECT_EQ(image.get(alarm_entry_register(c.entry)), c.first_register) << c.text;
        char slot[kAlarmSlotSize] = {};
        std::memcpy(slot, image.from(alarm_entry_register(c.entry)), kAlarmTextSize);
        EXPECT_EQ(std::string(slot), c.text);
    }
    RegisterImage image;
    EXPECT_THROW(pack_alarm_text(std::string(kAlarmTextSize + 1, 'x'), 0, image), std::length_error);
}

TEST(RtuFrame, AppendsTheModbusCrcLowByteFirst) {
    // Read 10 holding registers from 0 at slave 1, the textbook example frame.
    const std::vector<std::uint8_t> expected{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    EXPECT_EQ(rtu_frame({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), expected);
}

// Lengths from the first bytes of a request; 0 while they cannot tell yet.
TEST(RtuFrame, TellsARequestsLengthFromItsFirstBytes) {
    const struct {
        std::vector<std::uint8_t> head;
        std::size_t length;
    } cases[] = {
        {{}, 0},
        {{0x01}, 0},
        {{0x01, 0x03}, 8},
        {{0x02, 0x06}, 8},
        {{0x01, 0x10, 0x00, 0x00, 0x00, 0x02}, 0},  // the byte count is still to come
        {{0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04}, 13},
        {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02}, 11},
        {{0x01, 0x16}, 10},
        {{0x01, 0x17, 0, 0, 0, 1, 0, 0, 0, 1, 0x02}, 15},
        {{0x01, 0x07}, 4},  // no data at all
        {{0x01, 0x2B}, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_frame_length(c.head.data(), c.head.size()), c.length)
            << "function " << (c.head.size() > 1 ? int{c.head[1]} : -1) << ", " << c.head.size()
            << " bytes";
    }
}

TEST(RegisterImage, ServesExactlyTheControllersBlocks) {
    const struct {
        unsigned start, count;
        bool served;
    } cases[] = {
        {7, 74, true},      {6, 1, false},     {80, 1, true},     {80, 2, false},
        {3000, 13, true},   {3012, 2, false},  {3156, 1, true},   {3155, 2, false},
        {6353, 1, true},    {6354, 1, false},  {6668, 25, true},  {6667, 2, false},
        {alarm_entry_register(254), 25, true}, {alarm_entry_register(255), 1, false},
        {7, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RegisterImage::serves(c.start, c.count), c.served) << c.start << "+" << c.count;
    }
}

}  // namespace
