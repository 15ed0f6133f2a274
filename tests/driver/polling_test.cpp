// The five-step polling sequence and what each reply leaves in the record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/driver/varnok_fixture.h"

namespace {

// Feeds replies to a device one at a time and checks what each leaves in the record, which request
// it triggers and when the round counts as complete. RefreshStatus asks for the 74 registers from
// 7 on; mode, counters, alarm count and one text per alarm follow, each requested once the reply
// before it has matched. The reply that completes the round returns 0; one that carries it on
// returns 1, and so does one that does not match and changes nothing.
Registers block1() {
    Registers r(74, 0);
    // Takes the register's own number; the block starts at 7, so register 79 lands at index 72 and
    // register 80 at the last index, 73.
    auto set = [&](int reg, std::uint16_t v) { r[static_cast<std::size_t>(reg - 7)] = v; };
    set(7, 231);
    set(19, 1500);
    set(20, 2305);
    for (int reg = 34; reg <= 37; ++reg) set(reg, 299);
    set(54, 501);
    set(57, 123);
    set(79, 30);
    set(80, 2);
    return r;
}

const Registers kMode{0xFFFF};
// Pairs hold the high half first: 0x0001 0x0005 is 65541, which gives 6554 run hours after a
// whole-number division by 10. Index 2 belongs to no field checked here, 12 and 34 are single
// values, and the last four pairs are 65538, 9, 65536 and 2.
const Registers kCounters{0x0001, 0x0005, 0, 12, 34, 0x0001, 0x0002, 0, 9, 1, 0, 0, 2};

struct PollingTest : VarnokFixture, testing::Test {
    // Steps 1 to 3; returns the results.
    std::vector<int> first_three() {
        device.RefreshStatus();
        return {reply(block1()), reply(kMode), reply(kCounters)};
    }
    // Compares raw bytes rather than fields, so a field that has moved or a changed byte order
    // shows up even where the field's own value would still read back correctly.
    void expect_bytes(std::size_t offset, const std::vector<unsigned char>& bytes) {
        EXPECT_EQ(std::vector<unsigned char>(record() + offset, record() + offset + bytes.size()), bytes)
            << "at offset " << offset;
    }
};

TEST_F(PollingTest, ConstructionDefaults) {
    Varnok fresh;
    EXPECT_EQ(fresh.DeviceType(), "varnok");
    EXPECT_EQ(fresh.baudRate, 9600);
    EXPECT_EQ(fresh.serialSetting, 1);
    EXPECT_EQ(fresh.alarm_index(), 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&fresh.data());
    // 915 bytes is the whole record, so the alarm list and the reserved bytes are covered as well.
    EXPECT_TRUE(std::all_of(bytes, bytes + 915, [](unsigned char b) { return b == 0; }));
}

TEST_F(PollingTest, RefreshStatusStartsARoundAnywhere) {
    EXPECT_EQ(device.RefreshStatus(), 1);
    reply(block1());
    EXPECT_EQ(device.pollStep, 2);
    EXPECT_EQ(device.RefreshStatus(), 1);
    EXPECT_EQ(device.pollStep, 1);
    // The middle request comes from the matching reply, not from RefreshStatus, which goes back to
    // the first block whatever step was pending.
    EXPECT_EQ(requests(), (std::vector<Request>{{7, 74}, {3156, 1}, {7, 74}}));

    // In the middle of the alarm texts: the index stays where it was.
    first_three();
    reply({3});
    reply(alarm_block("one"));
    reply(alarm_block("two"));
    EXPECT_EQ(device.alarm_index(), 2);
    EXPECT_EQ(device.RefreshStatus(), 1);
    EXPECT_EQ(device.alarm_index(), 2);
    EXPECT_EQ(requests().back(), Request(7, 74));
}

// Every field against its register, from a block where each register holds
// its own number: a row pointing at the wrong register shows at once.
TEST_F(PollingTest, EveryFieldComesFromItsRegister) {
    enum Kind { U16, Tenth, Hundredth, TenthInt };
    // The offsets follow from the field widths, two bytes for U16 and TenthInt and four for the
    // floats. The one gap, bytes 36 and 37, is reserved.
    const struct {
        int reg;
        std::size_t offset;
        Kind kind;
    } fields[] = {
        {7, 4, U16}, {8, 6, U16}, {9, 8, U16}, {12, 10, U16}, {13, 12, U16}, {14, 14, U16},
        {15, 16, U16}, {16, 18, U16}, {17, 20, U16}, {19, 22, U16}, {20, 24, Tenth},
        {26, 28, U16}, {27, 30, U16}, {28, 32, U16}, {29, 34, U16}, {30, 38, U16},
        {31, 40, U16}, {32, 42, U16}, {33, 44, U16}, {34, 46, Hundredth}, {35, 50, Hundredth},
        {36, 54, Hundredth}, {37, 58, Hundredth}, {39, 62, U16}, {40, 64, U16}, {41, 66, U16},
        {42, 68, U16}, {43, 70, U16}, {44, 72, U16}, {45, 74, U16}, {46, 76, U16},
        {47, 78, U16}, {48, 80, U16}, {49, 82, U16}, {51, 84, U16}, {52, 86, U16},
        {53, 88, U16}, {54, 90, TenthInt}, {57, 92, Tenth}, {59, 96, Tenth}, {60, 100, Tenth},
        {61, 104, U16}, {68, 106, U16}, {69, 108, U16}, {70, 110, U16}, {79, 112, U16},
        {80, 114, U16},
    };
    Registers regs(74);
    // Scaled so that the hundredths differ from register to register too.
    for (int r = 7; r <= 80; ++r) regs[static_cast<std::size_t>(r - 7)] = static_cast<std::uint16_t>(r * 100 + r);
    device.RefreshStatus();
    reply(regs);
    for (const auto& f : fields) {
        const auto raw = static_cast<std::uint16_t>(f.reg * 100 + f.reg);
        std::uint16_t u16 = 0;
        float value = 0.0F;
        // Copied out because the floats at 46, 50, 54 and 58 are not aligned to four bytes and
        // must not be read through a float pointer.
        std::memcpy(f.kind == U16 || f.kind == TenthInt ? static_cast<void*>(&u16) : &value,
                    record() + f.offset, f.kind == U16 || f.kind == TenthInt ? 2 : 4);
        switch (f.kind) {
            case U16: EXPECT_EQ(u16, raw) << f.reg; break;
            case TenthInt: EXPECT_EQ(u16, raw / 10) << f.reg; break;
            case Tenth: EXPECT_EQ(value, static_cast<float>(raw) / 10.0F) << f.reg; break;
            // The division is done in whole numbers before the conversion: register 34 holds 3434
            // and gives 34.0, not 34.34. Tenth divides as float instead, so a remainder would be
            // kept there.
            case Hundredth: EXPECT_EQ(value, static_cast<float>(raw / 100)) << f.reg; break;
        }
    }

    Registers counters(13);
    for (int r = 0; r < 13; ++r) counters[static_cast<std::size_t>(r)] = static_cast<std::uint16_t>(r + 1);
    reply({0x8001});
    reply(counters);
    EXPECT_EQ(device.data().controllerMode, -32767);
    // 65538 / 10 is 6553; the remainder is dropped before the value becomes a float.
    EXPECT_EQ(device.data().run_hours, static_cast<float>((1 * 65536 + 2) / 10));
    EXPECT_EQ(device.data().maintainance, 4);
    EXPECT_EQ(device.data().num_starts, 5);
    EXPECT_EQ(device.data().genset_kwh, 6U * 65536 + 7);
    EXPECT_EQ(device.data().genset_kvarh, 8U * 65536 + 9);
    EXPECT_EQ(device.data().num_estops, 10U * 65536 + 11);
    EXPECT_EQ(device.data().shutdowns, 12U * 65536 + 13);
}

TEST_F(PollingTest, ACacheRestoreMidRoundCannotStretchTheList) {
    first_three();
    reply({2});
    reply(alarm_block("first"));
    Varnok_Data_t cached = zero_record();
    // Replaces the count of 2 that the running round was working to. The limit of 15 therefore has
    // to hold while texts are being stored, not just when the count register arrives.
    cached.alarm_count = 255;
    restore(cached);  // completes a round of its own
    const std::size_t rounds_before = rounds();
    int result = 1;
    // One text is already in slot 0, so n starts at 1 and fourteen more fill slots 1 to 14. The
    // bound on n also ends the loop if no reply returns 0.
    for (int n = 1; n < 15 && result == 1; ++n) result = reply(alarm_block("more"));
    EXPECT_EQ(result, 0) << "the 15th text ends the round";
    EXPECT_EQ(rounds(), rounds_before + 1);
    // The last request is for slot 14, at 6668 + 350 = 7018; none goes out for a slot past the
    // list.
    EXPECT_EQ(requests().back(), Request(6668 + 25 * 14, 25));
}

TEST_F(PollingTest, EachStepDecodesIntoItsFields) {
    EXPECT_EQ(first_three(), (std::vector<int>{1, 1, 1}));
    expect_bytes(4, {231, 0});
    expect_bytes(22, {0xdc, 0x05});
    expect_bytes(24, {0x00, 0x80, 0x66, 0x43});  // 230.5
    // 299 / 100 is 2 in whole numbers, and 2.0 is stored as 0x40000000, low byte first.
    for (std::size_t at : {46U, 50U, 54U, 58U}) expect_bytes(at, {0x00, 0x00, 0x00, 0x40});
    expect_bytes(90, {50, 0});
    expect_bytes(92, {0xcd, 0xcc, 0x44, 0x41});  // 12.3
    expect_bytes(112, {30, 0});
    expect_bytes(140, {0xff, 0xff});
    EXPECT_EQ(device.data().controllerMode, -1);
    EXPECT_EQ(device.data().run_hours, 6554.0F);
    expect_bytes(120, {12, 0, 34, 0});
    // The registers bring the high half first, but the record holds 0x00010002 with its low byte
    // first.
    expect_bytes(124, {0x02, 0x00, 0x01, 0x00});
    EXPECT_EQ(device.data().genset_kvarh, 9U);
    EXPECT_EQ(device.data().num_estops, 1U << 16);
    EXPECT_EQ(device.data().shutdowns, 2U);
    EXPECT_EQ(requests().back(), Request(6353, 1));
    EXPECT_EQ(device.pollStep, 4);
    EXPECT_EQ(rounds(), 0U);
}

TEST_F(PollingTest, AlarmSequences) {
    struct Case {
        std::uint16_t count_register;
        int stored_count;  // held to the 15 slots of the list
    } cases[] = {{0x0100, 0}, {3, 3}, {0x0105, 5}, {15, 15}, {20, 15}, {255, 15}};
    // Only the low byte of the register counts, and it is then held to 15: 0x0100 gives 0, 0x0105
    // gives 5, and 20 and 255 both give 15.
    for (const Case& c : cases) {
        VarnokFixture f;
        f.device.RefreshStatus();
        f.reply(block1());
        f.reply(kMode);
        f.reply(kCounters);
        const int after_count = f.reply({c.count_register});
        EXPECT_EQ(f.device.data().alarm_count, c.stored_count);

        std::vector<int> results;
        for (int n = 0; n < c.stored_count; ++n) {
            results.push_back(f.reply(alarm_block("ALARM " + std::to_string(n))));
        }
        if (c.stored_count == 0) {
            EXPECT_EQ(after_count, 0);
            // With no alarms the count reply itself completes the round, so the step never moves
            // on to the texts.
            EXPECT_EQ(f.device.pollStep, 4);
        } else {
            EXPECT_EQ(after_count, 1);
            std::vector<int> expected(static_cast<std::size_t>(c.stored_count), 1);
            // Each text asks for the next one and returns 1; the last has nothing left to ask for
            // and returns 0.
            expected.back() = 0;
            EXPECT_EQ(results, expected);
            EXPECT_EQ(f.device.pollStep, 5);
        }
        EXPECT_EQ(f.rounds(), 1U) << c.count_register;

        const auto reqs = f.requests();
        ASSERT_EQ(reqs.size(), 4U + static_cast<std::size_t>(c.stored_count));
        for (int n = 0; n < c.stored_count; ++n) {
            // A text takes 25 registers, so slot 2 is read from 6668 + 50 = 6718.
            EXPECT_EQ(reqs[4 + static_cast<std::size_t>(n)], Request(6668 + 25 * n, 25));
        }
        if (c.stored_count > 0) {
            EXPECT_STREQ(f.device.data().alarm_list[c.stored_count - 1],
                         ("ALARM " + std::to_string(c.stored_count - 1)).c_str());
        }
        if (c.stored_count == 15) {
            // With every slot filled, a further alarm block has nowhere to go.
            const Varnok_Data_t before = f.device.data();
            EXPECT_EQ(f.reply(alarm_block("stray")), 1);
            EXPECT_EQ(std::memcmp(&before, &f.device.data(), sizeof before), 0);
            EXPECT_EQ(f.requests().size(), reqs.size());
            EXPECT_EQ(f.rounds(), 1U);
        }
    }
}

TEST_F(PollingTest, AlarmTextIsTheRegistersLowByteFirst) {
    first_three();
    reply({1});
    Registers regs(25, 0);
    // The low byte 0x53 is "S" and comes first, the high byte 0x41 is "A"; the zero registers
    // after it end the text.
    regs[0] = 0x4153;
    EXPECT_EQ(reply(regs), 0);
    EXPECT_STREQ(device.data().alarm_list[0], "SA");
}

TEST_F(PollingTest, ShorterListKeepsOlderEntriesAndZeroCountClearsAll) {
    auto round_with = [&](const std::vector<std::string>& texts) {
        first_three();
        reply({static_cast<std::uint16_t>(texts.size())});
        for (const std::string& t : texts) reply(alarm_block(t));
    };
    round_with({"a0", "a1", "a2", "a3", "a4"});
    // Three texts overwrite slots 0 to 2 alone. Slots 3 and 4 still hold the first round's texts,
    // so alarm_count decides which entries are current.
    round_with({"b0", "b1", "b2"});
    EXPECT_STREQ(device.data().alarm_list[2], "b2");
    EXPECT_STREQ(device.data().alarm_list[3], "a3");
    EXPECT_STREQ(device.data().alarm_list[4], "a4");
    round_with({});
    const char* list = device.data().alarm_list[0];
    // 765 is 15 slots of 51 bytes, the whole list and not just the slots used before.
    EXPECT_TRUE(std::all_of(list, list + 765, [](char b) { return b == 0; }));
    EXPECT_EQ(rounds(), 3U);
}

TEST_F(PollingTest, RepliesThatDoNotMatchChangeNothing) {
    struct Case {
        const char* what;
        int poll_step;  // set before the reply
        Registers regs;
        SPModbus::tab_type kind;
    } cases[] = {
        {"73 registers at step 1", 1, Registers(73, 7), SPModbus::TAB_REGISTERS},
        {"75 registers at step 1", 1, Registers(75, 7), SPModbus::TAB_REGISTERS},
        {"other table kind", 1, Registers(74, 7), SPModbus::TAB_BITS},
        {"13 registers at step 2", 2, Registers(13, 7), SPModbus::TAB_REGISTERS},
        {"1 register at step 3", 3, Registers(1, 7), SPModbus::TAB_REGISTERS},
        {"74 registers at step 4", 4, Registers(74, 7), SPModbus::TAB_REGISTERS},
        {"1 register at step 5", 5, Registers(1, 7), SPModbus::TAB_REGISTERS},
        {"before any request", 0, Registers(74, 7), SPModbus::TAB_REGISTERS},
        {"unknown step", 6, Registers(25, 7), SPModbus::TAB_REGISTERS},
    };
    for (const Case& c : cases) {
        VarnokFixture f;
        // Setting the step directly sends nothing, so the check below that no request went out
        // holds only if the reply triggers none.
        f.device.pollStep = c.poll_step;
        const Varnok_Data_t before = f.device.data();
        EXPECT_EQ(f.reply(c.regs, c.kind), 1) << c.what;
        // Comparing the whole record also catches a reply that is partly decoded before it is
        // turned down.
        EXPECT_EQ(std::memcmp(&before, &f.device.data(), sizeof before), 0) << c.what;
        EXPECT_EQ(f.device.pollStep, c.poll_step) << c.what;
        EXPECT_TRUE(f.requests().empty()) << c.what;
        EXPECT_EQ(f.rounds(), 0U) << c.what;
    }
}

TEST_F(PollingTest, BrokenRoundKeepsDecodedStepsAndRestartsFromStepOne) {
    device.RefreshStatus();
    reply(block1());
    reply(kMode);
    // The counters never come; the next poll starts over.
    EXPECT_EQ(device.data().controllerMode, -1);
    EXPECT_EQ(device.data().l1_n, 231);
    EXPECT_EQ(rounds(), 0U);
    device.RefreshStatus();
    EXPECT_EQ(reply(kCounters), 1) << "counters do not match step 1";
    // The 13 counters arrived while the 74 registers of step 1 were awaited, so none of them was
    // decoded.
    EXPECT_EQ(device.data().run_hours, 0.0F);
    first_three();
    EXPECT_EQ(reply({0}), 0);
    EXPECT_EQ(rounds(), 1U);
}

TEST_F(PollingTest, ReservedBytesAndSlotTerminatorsStayZero) {
    for (int round = 0; round < 3; ++round) {
        device.RefreshStatus();
        reply(Registers(74, 0xFFFF));
        reply({0xFFFF});
        reply(Registers(13, 0xFFFF));
        // A count of 255 is held to 15, which is why exactly fifteen texts follow.
        reply({0x00FF});
        for (int n = 0; n < 15; ++n) reply(Registers(25, 0xFFFF));
    }
    EXPECT_EQ(rounds(), 3U);
    EXPECT_EQ(record()[36], 0);
    EXPECT_EQ(record()[37], 0);
    for (std::size_t slot = 0; slot < kAlarmSlots; ++slot) {
        // The 25 registers of a text fill bytes 0 to 49. With each of those at 0xFF, byte 50 is
        // the only zero that ends the string within its slot.
        EXPECT_EQ(device.data().alarm_list[slot][50], 0) << slot;
    }
}

}  // namespace
