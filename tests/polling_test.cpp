// The five-step polling sequence and what each reply leaves in the record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "varnok_fixture.h"

namespace {

// Feeds register replies to a device through the fixture and checks the record, the requests sent,
// the poll step and the number of finished rounds. RefreshStatus requests the measurements; after
// that each accepted reply is decoded and leads to the next request, through mode, counters and
// alarm count to one block per stored alarm. In these tests reply returns 0 when it completes the
// round, and 1 both when the round goes on and when the reply is ignored. That is why the tests
// for ignored replies also compare the record and the requests.
Registers block1() {
    Registers r(74, 0);
    // Takes register numbers, not indexes: register 7 is element 0 and register 80 is element 73,
    // the last one.
    auto set = [&](int reg, std::uint16_t v) { r[static_cast<std::size_t>(reg - 7)] = v; };
    set(7, 231);
    set(19, 1500);
    set(20, 2305);
    // 299 hundredths must be cut to 2.0; rounding would give 3.0.
    for (int reg = 34; reg <= 37; ++reg) set(reg, 299);
    set(54, 501);
    set(57, 123);
    set(79, 30);
    set(80, 2);
    return r;
}

// All bits set: -1 when read as signed, 65535 when not.
const Registers kMode{0xFFFF};
// Register pairs hold the high word first. 0x0001, 0x0005 is 65541, and a tenth of that without
// its fraction is the 6554 expected in run_hours.
const Registers kCounters{0x0001, 0x0005, 0, 12, 34, 0x0001, 0x0002, 0, 9, 1, 0, 0, 2};

// The fixture is a separate base, so table-driven tests can also create one per case and start
// each with a fresh record and request log.
struct PollingTest : VarnokFixture, testing::Test {
    // Steps 1 to 3; returns the results.
    std::vector<int> first_three() {
        device.RefreshStatus();
        // A braced list is evaluated left to right, which guarantees that the replies arrive in
        // step order.
        return {reply(block1()), reply(kMode), reply(kCounters)};
    }
    // Compares raw bytes, so a field at the wrong offset or in the wrong byte order fails even if
    // its value reads back correctly by name.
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
    EXPECT_TRUE(std::all_of(bytes, bytes + 915, [](unsigned char b) { return b == 0; }));
}

TEST_F(PollingTest, RefreshStatusStartsARoundAnywhere) {
    EXPECT_EQ(device.RefreshStatus(), 1);
    reply(block1());
    EXPECT_EQ(device.pollStep, 2);
    EXPECT_EQ(device.RefreshStatus(), 1);
    EXPECT_EQ(device.pollStep, 1);
    // The middle request was sent by the measurement reply; the second {7, 74} is the restart,
    // made while that request was still unanswered.
    EXPECT_EQ(requests(), (std::vector<Request>{{7, 74}, {3156, 1}, {7, 74}}));
    EXPECT_EQ(device.alarm_index(), 0);
}

TEST_F(PollingTest, EachStepDecodesIntoItsFields) {
    EXPECT_EQ(first_three(), (std::vector<int>{1, 1, 1}));
    expect_bytes(4, {231, 0});
    expect_bytes(22, {0xdc, 0x05});
    expect_bytes(24, {0x00, 0x80, 0x66, 0x43});  // 230.5
    for (std::size_t at : {46U, 50U, 54U, 58U}) expect_bytes(at, {0x00, 0x00, 0x00, 0x40});
    // 501 tenths stored as an integer lose the fraction and become 50.
    expect_bytes(90, {50, 0});
    expect_bytes(92, {0xcd, 0xcc, 0x44, 0x41});  // 12.3
    expect_bytes(112, {30, 0});
    expect_bytes(140, {0xff, 0xff});
    EXPECT_EQ(device.data().controllerMode, -1);
    EXPECT_EQ(device.data().run_hours, 6554.0F);
    expect_bytes(120, {12, 0, 34, 0});
    expect_bytes(124, {0x02, 0x00, 0x01, 0x00});
    EXPECT_EQ(device.data().genset_kvarh, 9U);
    EXPECT_EQ(device.data().num_estops, 1U << 16);
    EXPECT_EQ(device.data().shutdowns, 2U);
    EXPECT_EQ(requests().back(), Request(6353, 1));
    EXPECT_EQ(device.pollStep, 4);
    // The alarm count has been requested but not answered, so the round is still open.
    EXPECT_EQ(rounds(), 0U);
}

TEST_F(PollingTest, AlarmSequences) {
    // Only the low byte of the register is the count: 0x0100 means no alarms and 0x0105 means
    // five.
    struct Case {
        std::uint16_t count_register;
        int stored_count;  // held to the 15 slots of the list
    } cases[] = {{0x0100, 0}, {3, 3}, {0x0105, 5}, {15, 15}, {20, 15}, {255, 15}};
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
            EXPECT_EQ(f.device.pollStep, 4);
        } else {
            EXPECT_EQ(after_count, 1);
            std::vector<int> expected(static_cast<std::size_t>(c.stored_count), 1);
            // Only the reply that fills the last stored slot ends the round.
            expected.back() = 0;
            EXPECT_EQ(results, expected);
            EXPECT_EQ(f.device.pollStep, 5);
        }
        EXPECT_EQ(f.rounds(), 1U) << c.count_register;

        const auto reqs = f.requests();
        // Four requests come before the alarm texts: measurements, mode, counters and count.
        ASSERT_EQ(reqs.size(), 4U + static_cast<std::size_t>(c.stored_count));
        for (int n = 0; n < c.stored_count; ++n) {
            // Each text takes 25 registers, so the third one (n = 2) starts at 6718.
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
    // The low byte 0x53 is 'S' and the high byte 0x41 is 'A'.
    regs[0] = 0x4153;
    EXPECT_EQ(reply(regs), 0);
    EXPECT_STREQ(device.data().alarm_list[0], "SA");
}

TEST_F(PollingTest, ShorterListKeepsOlderEntriesAndZeroCountClearsAll) {
    auto round_with = [&](const std::vector<std::string>& texts) {
        first_three();
        // An empty list sends a count of zero, which ends the round without any text block.
        reply({static_cast<std::uint16_t>(texts.size())});
        for (const std::string& t : texts) reply(alarm_block(t));
    };
    round_with({"a0", "a1", "a2", "a3", "a4"});
    round_with({"b0", "b1", "b2"});
    EXPECT_STREQ(device.data().alarm_list[2], "b2");
    // Slots past alarm_count keep text from an earlier round, so the count must decide which
    // entries are current.
    EXPECT_STREQ(device.data().alarm_list[3], "a3");
    EXPECT_STREQ(device.data().alarm_list[4], "a4");
    round_with({});
    const char* list = device.data().alarm_list[0];
    // 765 bytes are the whole list, 15 slots of 51.
    EXPECT_TRUE(std::all_of(list, list + 765, [](char b) { return b == 0; }));
    EXPECT_EQ(rounds(), 3U);
}

TEST_F(PollingTest, RepliesThatDoNotMatchChangeNothing) {
    // Several sizes would fit another step, such as 13 registers at step 2, so choosing the
    // decoder by size alone would fail here.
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
        // Setting the step directly skips the earlier exchanges, so any request logged later comes
        // from the reply under test.
        f.device.pollStep = c.poll_step;
        const Varnok_Data_t before = f.device.data();
        EXPECT_EQ(f.reply(c.regs, c.kind), 1) << c.what;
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
    // Fields are written as each reply arrives, so a broken round leaves its new values in the
    // record beside older ones.
    EXPECT_EQ(device.data().l1_n, 231);
    EXPECT_EQ(rounds(), 0U);
    device.RefreshStatus();
    EXPECT_EQ(reply(kCounters), 1) << "counters do not match step 1";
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
        // A count of 255 is held to 15, so the 15 full blocks below complete the round.
        reply({0x00FF});
        for (int n = 0; n < 15; ++n) reply(Registers(25, 0xFFFF));
    }
    EXPECT_EQ(rounds(), 3U);
    EXPECT_EQ(record()[36], 0);
    EXPECT_EQ(record()[37], 0);
    for (std::size_t slot = 0; slot < kAlarmSlots; ++slot) {
        // The 25 registers fill bytes 0 to 49; byte 50 must stay zero to end a text that uses them
        // all.
        EXPECT_EQ(device.data().alarm_list[slot][50], 0) << slot;
    }
}

}  // namespace
