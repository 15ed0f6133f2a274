// The upstream link's payloads, byte for byte, and what the request topic accepts.
#include "monitor/upstream/upstream_message.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

namespace monitor {
namespace {

// Checks the bytes and strings sent on the upstream link and how an incoming request payload is
// classified. A record payload is an 8-byte header followed by the record itself, so it is
// compared as raw bytes. A signal payload is JSON, so it is parsed back and compared member by
// member. The tests share no state and call the message functions directly, with no connection
// involved.
struct HeaderCase {
    std::uint32_t seq;
    int type_id;
    bool replayed;
    std::string header;  // the 8 bytes expected
};

TEST(UpstreamMessage, RecordHeaderIsLittleEndianSequenceTypeAndFlags) {
    // 5076 is 0x13d4, so the type goes out as d4 13. The explicit length of 8 keeps the zero
    // bytes, which would otherwise end the string early.
    const HeaderCase cases[] = {
        {1, 5076, false, std::string("\x01\x00\x00\x00\xd4\x13\x00\x00", 8)},
        {0x12345678, 5076, true, std::string("\x78\x56\x34\x12\xd4\x13\x01\x00", 8)},
        {0xffffffff, 0, false, std::string("\xff\xff\xff\xff\x00\x00\x00\x00", 8)},
    };
    const Record record = {0xde, 0xad, 0x00, 0xbe};
    for (const HeaderCase& c : cases) {
        const std::string payload = record_payload(c.seq, c.type_id, c.replayed, record);
        // Must stop the test on a mismatch: substr below throws if the payload is shorter than the
        // header.
        ASSERT_EQ(payload.size(), kRecordHeaderSize + record.size());
        EXPECT_EQ(payload.substr(0, kRecordHeaderSize), c.header) << "seq " << c.seq;
        EXPECT_EQ(payload.substr(kRecordHeaderSize), std::string("\xde\xad\x00\xbe", 4))
            << "the record exactly as published";
    }
}

TEST(UpstreamMessage, SignalCarriesItsStateThenItsNumberAndReplayFlag) {
    // The quotes inside the text would end the JSON string early if they were not escaped.
    const SignalChange change{"zet40_0", true, {true, "10001", "市电故障", "mains \"failed\"", 2}};
    const std::string payload =
        signal_payload(signal_body(change, "2026-12-15T10:35:07Z"), 42, true);
    Json::Value v;
    std::istringstream in(payload);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << payload;
    EXPECT_EQ(v["key"], "zet40_0");
    EXPECT_EQ(v["code"], "10001");
    EXPECT_EQ(v["name"], "市电故障");
    EXPECT_EQ(v["text"], "mains \"failed\"");
    EXPECT_EQ(v["level"], 2);
    EXPECT_EQ(v["raised"], true);
    EXPECT_EQ(v["time"], "2026-12-15T10:35:07Z");
    EXPECT_EQ(v["seq"], 42);
    EXPECT_EQ(v["replayed"], true);
}

TEST(UpstreamMessage, OnlyTheExactWordStateIsARequest) {
    // The case with an embedded zero has the length of "state" but not its bytes, and the last one
    // is a single byte over the limit.
    const std::pair<std::string, Request> cases[] = {
        {"state", Request::State},
        {"State", Request::Ignored},
        {"state\n", Request::Ignored},
        {" state", Request::Ignored},
        {"", Request::Ignored},
        {std::string("sta\0e", 5), Request::Ignored},
        {std::string(kRequestMaxBytes + 1, 's'), Request::Ignored},
    };
    for (const auto& [payload, expected] : cases)
        EXPECT_EQ(parse_request(payload.data(), payload.size()), expected) << payload.size();
    // A null pointer is refused even when the length claims five bytes.
    EXPECT_EQ(parse_request(nullptr, 5), Request::Ignored);
}

TEST(UpstreamMessage, TopicsFollowPrefixSiteAndDataId) {
    const Topics t("smd", "site-7");
    EXPECT_EQ(t.status(), "smd/site-7/status");
    EXPECT_EQ(t.outbox(), "smd/site-7/outbox");
    EXPECT_EQ(t.request(), "smd/site-7/request");
    EXPECT_EQ(t.record(101), "smd/site-7/101/record");
    EXPECT_EQ(t.signal(101), "smd/site-7/101/signal");
    EXPECT_EQ(t.comm_lost(101), "smd/site-7/101/comm_lost");
}

}  // namespace
}  // namespace monitor
