// Decoding rules and the register map against the record layout.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "drivers/varnok/register_map.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs one rule through decode_field on a one-row field at offset 0, with the registers given. The
// buffer starts as 0xEE and rule_width(rule) bytes are returned, so a byte the rule leaves
// unwritten comes back as 0xEE and breaks the comparison.
Bytes decode(Rule rule, std::uint16_t first, std::uint16_t second = 0) {
    const RegisterField field{1, 7, 0, static_cast<std::uint8_t>(rule_width(rule)), rule, "f", ""};
    const std::uint16_t block[2] = {first, second};
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    decode_field(field, block, out);
    return Bytes(out, out + rule_width(rule));
}

// Expected bytes are little-endian, as the record lies in memory: 123 / 10 is 12.3F, 0x4144CCCD,
// stored cd cc 44 41. Div100Float drops the fraction before converting, so 299 gives 2.0 and not
// 2.99. PairDiv10 joins the registers high half first: 0x00010005 is 65541, giving 6554.0, and
// 0xFFFFFFF1 is -15, cut towards zero to -1.0.
TEST(DecodingRules, KnownValues) {
    struct Case {
        const char* what;
        Rule rule;
        std::uint16_t hi, lo;
        Bytes bytes;
    } cases[] = {
        {"12.3", Rule::Div10, 123, 0, {0xcd, 0xcc, 0x44, 0x41}},
        {"230.5", Rule::Div10, 2305, 0, {0x00, 0x80, 0x66, 0x43}},
        {"2.0 from 299", Rule::Div100Float, 299, 0, {0x00, 0x00, 0x00, 0x40}},
        {"50 from 501", Rule::Div10Int, 501, 0, {50, 0}},
        {"6554.0", Rule::PairDiv10, 0x0001, 0x0005, {0x00, 0xd0, 0xcc, 0x45}},
        {"-15 gives -1.0", Rule::PairDiv10, 0xFFFF, 0xFFF1, {0x00, 0x00, 0x80, 0xbf}},
        {"pair high first", Rule::Pair, 0x0001, 0x0002, {0x02, 0x00, 0x01, 0x00}},
        {"signed -1", Rule::Signed, 0xFFFF, 0, {0xff, 0xff}},
        {"low byte", Rule::LowByte, 0x0105, 0, {0x05}},
        {"as is", Rule::AsIs, 0x1234, 0, {0x34, 0x12}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.rule, c.hi, c.lo), c.bytes) << c.what;
}

TEST(DecodingRules, IntegerTenthEqualsTheQuotientForEveryRegisterValue) {
    // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and never end
    // the loop.
    for (std::uint32_t r = 0; r <= 0xFFFF; ++r) {
        const Bytes b = decode(Rule::Div10Int, static_cast<std::uint16_t>(r));
        ASSERT_EQ(b[0] | (b[1] << 8), r / 10) << r;
    }
}

// Each step's rows write exactly their own bytes, and together the rows cover
// the record but for the fields filled elsewhere.
TEST(RegisterMap, RowsCoverTheRecordWithoutOverlap) {
    // Holds for each record byte the index of the row that fills it, or -1 for none.
    std::array<int, sizeof(Varnok_Data_t)> owner;
    owner.fill(-1);
    for (std::size_t i = 0; i < std::size(kRegisterMap); ++i) {
        const RegisterField& f = kRegisterMap[i];
        for (unsigned b = f.offset; b < f.offset + f.width; ++b) {
            EXPECT_EQ(owner[b], -1) << f.name << " overlaps at byte " << b;
            owner[b] = static_cast<int>(i);
        }
    }
    auto unowned = [&](std::size_t from, std::size_t to) {
        for (std::size_t b = from; b < to; ++b) EXPECT_EQ(owner[b], -1) << b;
    };
    unowned(0, 4);      // data_id, from the settings
    unowned(36, 38);    // reserved
    unowned(143, 915);  // alarm texts and time stamp
    // Here a gap is the failure: a byte without a row would never be filled by polling.
    for (std::size_t b = 4; b < 143; ++b) {
        if (b == 36 || b == 37) continue;
        EXPECT_NE(owner[b], -1) << "byte " << b << " is filled by no row";
    }
}

TEST(RegisterMap, DecodingAStepTouchesOnlyItsRows) {
    for (int step = 1; step <= kAlarmCountStep; ++step) {
        // Steps count from 1 and the array from 0. The buffer holds exactly the registers this
        // block reads.
        const RegisterBlock& block = kPollBlocks[step - 1];
        std::vector<std::uint16_t> regs(block.count, 0x5A5A);
        unsigned char record[sizeof(Varnok_Data_t)];
        std::memset(record, 0xEE, sizeof record);
        for (const RegisterField& f : fields_of_step(step)) decode_field(f, regs.data(), record);

        std::vector<bool> written(sizeof record, false);
        for (const RegisterField& f : fields_of_step(step)) {
            for (unsigned b = f.offset; b < f.offset + f.width; ++b) written[b] = true;
        }
        // Bytes inside the step's rows are not compared; the other bytes must still hold the 0xEE
        // fill.
        for (std::size_t b = 0; b < sizeof record; ++b) {
            if (!written[b]) {
                EXPECT_EQ(record[b], 0xEE) << "step " << step << " byte " << b;
            }
        }
    }
}

TEST(RegisterMap, ValueKeysAreFoundByExactNameOnly) {
    for (const RegisterField& f : kRegisterMap) {
        if (f.key.empty()) continue;
        // Comparing addresses also catches a key used twice, since the later row would get the
        // earlier row's address.
        EXPECT_EQ(find_value_key(f.key), &f) << f.key;
    }
    // Near misses: other case, a space at either end, a key cut short or extended, and names that
    // are not value keys.
    for (const char* miss : {"", "L1_N", "l1_n ", " l1_n", "l1_", "rpmx", "reg_79", "alarm_count"}) {
        EXPECT_EQ(find_value_key(miss), nullptr) << miss;
    }
}

}  // namespace
