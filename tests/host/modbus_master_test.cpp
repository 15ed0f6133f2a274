// The host's RTU master: request framing, reply reassembly and rejection.
#include <gtest/gtest.h>

#include <json/value.h>
#include <memory>
#include <vector>

#include "host/modbus_crc.h"
#include "host/sp_modbus.h"
#include "tests/support/recording_controller.h"
#include "tests/support/rtu_frames.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Exercises the master from both ends: requests are read back from the recording controller's
// frames, and replies are fed in as raw bytes. A reply that is accepted reaches process_payload,
// which keeps a copy of the registers, while a refused one only raises the error count. Each test
// first issues a request, since the master judges incoming bytes against the one that is pending,
// and a new request discards whatever an earlier reply left.
class Master : public SPModbus {
public:
    Master() {
        controller = std::make_shared<RecordingController>();
        controller_ = controller;
        slave(1);
    }
    // Goes through InitSetting like real settings do and expects success, so it suits valid
    // addresses only.
    void slave(int address) {
        Json::Value config(Json::objectValue);
        config["address"] = address;
        EXPECT_EQ(InitSetting(config), 0);
    }
    int LoadFromCache(const unsigned char*, int) override { return 0; }
    void RoundDone() override {}
    int process_payload(tab_type kind, unsigned int count) override {
        payloads.push_back({kind, count, Bytes()});
        // Splits each register high byte first, which is the order on the wire, so regs can be
        // compared directly with the data bytes of a reply.
        for (unsigned i = 0; i < count; ++i) {
            payloads.back().regs.push_back(static_cast<unsigned char>(tab_registers[i] >> 8));
            payloads.back().regs.push_back(static_cast<unsigned char>(tab_registers[i] & 0xFF));
        }
        return 1;
    }
    int on_error() override { return ++errors; }
    int feed(Bytes bytes) { return process(bytes.data(), static_cast<unsigned>(bytes.size())); }

    struct Payload {
        tab_type kind;
        unsigned int count;
        Bytes regs;
    };
    std::shared_ptr<RecordingController> controller;
    std::vector<Payload> payloads;
    int errors = 0;
};

// The frames are given without their checksum. The low byte of the result goes out first, so C5 CD
// on the line is the value 0xCDC5.
TEST(ModbusCrc, MatchesFramesSeenOnRealLines) {
    struct Case {
        Bytes frame;
        unsigned char lo, hi;
    } cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xC5, 0xCD},
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x32}, 0xC4, 0x1F},
        {{0x3F, 0x03, 0x00, 0x80, 0x00, 0x01}, 0x81, 0x3C},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x76, 0x87},
        {{0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40}, 0x49, 0xAD},
    };
    for (const Case& c : cases) {
        const std::uint16_t crc = modbus_crc16(c.frame.data(), c.frame.size());
        EXPECT_EQ(crc & 0xFF, c.lo);
        EXPECT_EQ(crc >> 8, c.hi);
    }
}

TEST(ModbusMaster, RequestFrameIsFunctionThreeWithCrcLowByteFirst) {
    Master m;
    m.slave(0x11);
    m.modbus_read_registers(0x6B, 3);
    ASSERT_EQ(m.controller->frames.size(), 1U);
    EXPECT_EQ(m.controller->frames[0], (Bytes{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}));
    // A request may cover 1 to 125 registers. 126 and 0 are refused with -1, and the frame count
    // below shows that nothing was sent for them.
    EXPECT_EQ(m.modbus_read_registers(0, 126), -1);
    EXPECT_EQ(m.modbus_read_registers(0, 0), -1);
    EXPECT_EQ(m.controller->frames.size(), 1U);
}

TEST(ModbusMaster, PublishedReplyFillsTheTableInHostOrder) {
    Master m;
    m.slave(0x11);
    m.modbus_read_registers(0x6B, 3);
    EXPECT_EQ(m.feed({0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD}), 1);
    ASSERT_EQ(m.payloads.size(), 1U);
    EXPECT_EQ(m.payloads[0].kind, SPModbus::TAB_REGISTERS);
    EXPECT_EQ(m.payloads[0].count, 3U);
    // The bytes AE 41 arrive high byte first and become 0xAE41, whatever the byte order of the
    // host.
    EXPECT_EQ(m.tab_registers[0], 0xAE41);
    EXPECT_EQ(m.tab_registers[2], 0x4340);
    EXPECT_EQ(m.errors, 0);
}

// Uses the largest reply, 125 registers: 3 header bytes, 250 data bytes and 2 checksum bytes make
// 255. Register i holds i and 0xFF - i, for example 01 FE for register 1, so a lost or shifted
// byte shows.
TEST(ModbusMaster, ReassemblesAReplyFromAnyChunking) {
    Bytes regs;
    for (int i = 0; i < 125; ++i) {
        regs.push_back(static_cast<unsigned char>(i));
        regs.push_back(static_cast<unsigned char>(0xFF - i));
    }
    Bytes reply{0x01, 0x03, 250};
    reply.insert(reply.end(), regs.begin(), regs.end());
    reply = with_crc(reply);

    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                              std::size_t{64}, reply.size()}) {
        Master m;
        m.modbus_read_registers(0, 125);
        for (std::size_t at = 0; at < reply.size(); at += chunk) {
            // The last piece may be shorter: with chunks of 64, three full ones leave 63 bytes.
            const std::size_t n = std::min(chunk, reply.size() - at);
            m.feed(Bytes(reply.begin() + static_cast<long>(at), reply.begin() + static_cast<long>(at + n)));
        }
        ASSERT_EQ(m.payloads.size(), 1U) << "chunk " << chunk;
        EXPECT_EQ(m.payloads[0].regs, regs);
        EXPECT_EQ(m.errors, 0);
    }
}

TEST(ModbusMaster, RefusedRepliesCallOnErrorAndNeverReachThePayload) {
    const Bytes good = with_crc({0x01, 0x03, 0x02, 0x12, 0x34});
    Bytes bad_crc = good;
    // Index 6 is the last byte of the frame, the high half of the checksum; the data stays intact.
    bad_crc[6] ^= 0x01;
    Bytes corrupted = good;
    // Turns the data byte 0x12 into 0x52 and leaves the checksum as it was for the old data.
    corrupted[3] ^= 0x40;
    struct Case {
        const char* what;
        Bytes reply;
    } cases[] = {
        {"crc", bad_crc},
        {"corrupted data", corrupted},
        {"other slave", with_crc({0x02, 0x03, 0x02, 0x12, 0x34})},
        {"exception", with_crc({0x01, 0x83, 0x02})},
        {"other function", with_crc({0x01, 0x04, 0x02, 0x12, 0x34})},
        {"byte count", with_crc({0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78})},
    };
    for (const Case& c : cases) {
        Master m;
        m.modbus_read_registers(10, 1);
        // A marker in the table: it must survive, which shows that a refused reply is not partly
        // written.
        m.tab_registers[0] = 0xBEEF;
        m.feed(c.reply);
        EXPECT_EQ(m.errors, 1) << c.what;
        EXPECT_TRUE(m.payloads.empty()) << c.what;
        EXPECT_EQ(m.tab_registers[0], 0xBEEF) << c.what;
        EXPECT_FALSE(m.awaiting_reply()) << c.what;
        // The rest of a refused reply is dropped quietly; the next request works.
        m.feed({0x00, 0x00});
        EXPECT_EQ(m.errors, 1) << c.what;
        m.modbus_read_registers(10, 1);
        // The same good reply is now accepted, so a refusal leaves nothing behind that blocks
        // later traffic.
        m.feed(good);
        EXPECT_EQ(m.payloads.size(), 1U) << c.what;
    }
}

// Here no request was ever made, so even a well-formed frame counts as an error, unlike the
// leftovers of a refused reply.
TEST(ModbusMaster, BytesWithoutAPendingRequestAreAnError) {
    Master m;
    m.feed(with_crc({0x01, 0x03, 0x02, 0x12, 0x34}));
    EXPECT_EQ(m.errors, 1);
    EXPECT_TRUE(m.payloads.empty());
}

TEST(ModbusMaster, ANewRequestDropsWhatIsLeftOfAnEarlierReply) {
    Master m;
    m.modbus_read_registers(10, 1);
    const Bytes stale = with_crc({0x01, 0x03, 0x02, 0xAA, 0xBB});
    m.feed(Bytes(stale.begin(), stale.begin() + 3));  // the reply timed out half-way
    // Giving up counts as one error. The late tail that follows must not add a second.
    m.abandon_request();
    EXPECT_EQ(m.errors, 1);
    m.feed(Bytes(stale.begin() + 3, stale.end()));  // its tail arrives late
    m.modbus_read_registers(20, 1);
    m.feed(with_crc({0x01, 0x03, 0x02, 0x12, 0x34}));
    ASSERT_EQ(m.payloads.size(), 1U);
    // Had the stale tail been kept, the new reply would have been appended to it and misread.
    EXPECT_EQ(m.tab_registers[0], 0x1234);
    EXPECT_EQ(m.errors, 1);
}

TEST(ModbusMaster, ANewRequestAloneDropsAHalfReceivedReply) {
    Master m;
    m.modbus_read_registers(10, 1);
    const Bytes stale = with_crc({0x01, 0x03, 0x02, 0xAA, 0xBB});
    // Stops after the first data byte, so the master is left waiting in the middle of a frame.
    m.feed(Bytes(stale.begin(), stale.begin() + 4));
    m.modbus_read_registers(20, 1);  // no timeout seen, the host simply asks again
    m.feed(with_crc({0x01, 0x03, 0x02, 0x12, 0x34}));
    ASSERT_EQ(m.payloads.size(), 1U);
    EXPECT_EQ(m.tab_registers[0], 0x1234);
    // Replacing a pending request is not an error in itself, in contrast to abandoning it.
    EXPECT_EQ(m.errors, 0);
}

TEST(ModbusMaster, SlaveAddressSetting) {
    Master m;
    Json::Value config(Json::objectValue);
    EXPECT_EQ(m.InitSetting(config), 0);
    EXPECT_EQ(m.slave_address(), 1);
    // 247 is the highest slave address in Modbus. 248 is refused and the address already set stays
    // in force.
    config["address"] = 248;
    EXPECT_EQ(m.InitSetting(config), -1);
    EXPECT_EQ(m.slave_address(), 1);
    // An object cannot be converted to a number, so jsoncpp throws instead of the call returning
    // -1.
    config["address"] = Json::Value(Json::objectValue);
    EXPECT_THROW(m.InitSetting(config), Json::Exception);
}

}  // namespace
