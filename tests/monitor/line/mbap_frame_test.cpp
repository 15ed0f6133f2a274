// Modbus TCP framing: the header, a reply judged against its request, the
// RTU frames it stands for, and the link that numbers requests and drops
// replies to anything but the one awaited.
#include <gtest/gtest.h>

#include "monitor/line/mbap_link.h"
#include "tests/support/mbap_frames.h"
#include "tests/support/rtu_frames.h"

namespace monitor_test {
namespace {

using Bytes = std::vector<unsigned char>;
using monitor::MbapExpectation;
using monitor::MbapVerdict;

// A reply PDU: function 3, a byte count of 4, then registers 0x1234 and 0x5678. These 6 bytes
// behind the 7-byte header make the 13-byte frames expected below.
const Bytes kTwoRegisters{3, 4, 0x12, 0x34, 0x56, 0x78};
// Transaction 0x0102, unit 7, function 3. A whole, well-formed reply must agree on all three to be
// Matching.
constexpr MbapExpectation kAwaited{0x0102, 7, 3};

TEST(MbapHeader, EncodesBigEndianAndParsesBack) {
    unsigned char bytes[monitor::kMbapHeaderSize] = {};
    // The two bytes of the transaction differ, as do those of the length, so a swapped byte order
    // would show in the encoded bytes.
    monitor::encode_mbap_header({0xA1B2, 0, 0x0106, 9}, bytes);
    EXPECT_EQ(Bytes(bytes, bytes + sizeof bytes), (Bytes{0xA1, 0xB2, 0, 0, 0x01, 0x06, 9}));
    const monitor::MbapHeader back = monitor::parse_mbap_header(bytes);
    EXPECT_EQ(back.transaction, 0xA1B2);
    EXPECT_EQ(back.protocol, 0);
    EXPECT_EQ(back.length, 0x0106);
    EXPECT_EQ(back.unit, 9);
}

// One input to the reply parser and the verdict it must give when `kAwaited` is the request waited
// for.
struct ReplyCase {
    const char* name;
    Bytes bytes;
    MbapVerdict verdict;
    std::size_t length;  // of the frame, where whole
};
// By name: GoogleTest would otherwise print the case's bytes, padding included.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class MbapReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(MbapReply, IsJudgedAgainstTheAwaitedRequest) {
    const ReplyCase& c = GetParam();
    const monitor::MbapReply reply = monitor::parse_mbap_reply(c.bytes.data(), c.bytes.size(), kAwaited);
    EXPECT_EQ(reply.verdict, c.verdict);
    // The length is compared only for whole, well-formed frames, including Unmatched ones, since a
    // reader needs it to step over them. The 0 in the Incomplete and Malformed cases is not
    // checked.
    if (c.verdict == MbapVerdict::Matching || c.verdict == MbapVerdict::Unmatched) {
        EXPECT_EQ(reply.length, c.length);
    }
}

// Works on its own copy, so the caller's frame stays whole. `keep` must not exceed the frame's
// size, or resize would pad it with zeros.
Bytes cut(Bytes frame, std::size_t keep) {
    frame.resize(keep);
    return frame;
}

Bytes followed_by(Bytes frame, const Bytes& more) {
    frame.insert(frame.end(), more.begin(), more.end());
    return frame;
}

// The header's length field counts the unit byte and the PDU, so the 6-byte PDU gives 7 and a
// 13-byte frame, and a 2-byte exception gives 3 and a 9-byte frame. The short cases stop one byte
// early: 6 of the 7 header bytes, 12 of the 13 frame bytes. A Modbus PDU has at most 253 bytes, so
// a length field of 255 is one past the limit. In the byte count case the PDU announces 6 data
// bytes but carries 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, MbapReply,
    testing::Values(
        ReplyCase{"good", mbap_frame(0x0102, 7, kTwoRegisters), MbapVerdict::Matching, 13},
        ReplyCase{"good_then_more", followed_by(mbap_frame(0x0102, 7, kTwoRegisters), {0, 1}),
                  MbapVerdict::Matching, 13},
        ReplyCase{"exception", mbap_frame(0x0102, 7, {0x83, 4}), MbapVerdict::Matching, 9},
        ReplyCase{"header_short", cut(mbap_frame(0x0102, 7, kTwoRegisters), 6), MbapVerdict::Incomplete,
                  0},
        ReplyCase{"body_short", cut(mbap_frame(0x0102, 7, kTwoRegisters), 12), MbapVerdict::Incomplete,
                  0},
        ReplyCase{"wrong_protocol_id", mbap_frame(0x0102, 7, kTwoRegisters, 1), MbapVerdict::Malformed,
                  0},
        ReplyCase{"length_zero", mbap_frame(0x0102, 7, {}, 0, 0), MbapVerdict::Malformed, 0},
        ReplyCase{"length_unit_only", mbap_frame(0x0102, 7, {}, 0, 1), MbapVerdict::Malformed, 0},
        ReplyCase{"length_past_a_pdu", mbap_frame(0x0102, 7, kTwoRegisters, 0, 255),
                  MbapVerdict::Malformed, 0},
        ReplyCase{"length_against_byte_count", mbap_frame(0x0102, 7, {3, 6, 0x12, 0x34, 0x56, 0x78}),
                  MbapVerdict::Malformed, 0},
        ReplyCase{"exception_too_long", mbap_frame(0x0102, 7, {0x83, 4, 0}), MbapVerdict::Malformed, 0},
        ReplyCase{"old_transaction", mbap_frame(0x0101, 7, kTwoRegisters), MbapVerdict::Unmatched, 13},
        ReplyCase{"other_unit", mbap_frame(0x0102, 8, kTwoRegisters), MbapVerdict::Unmatched, 13},
        ReplyCase{"other_function", mbap_frame(0x0102, 7, {4, 4, 0x12, 0x34, 0x56, 0x78}),
                  MbapVerdict::Unmatched, 13},
        ReplyCase{"other_function_exception", mbap_frame(0x0102, 7, {0x84, 2}),
                  MbapVerdict::Unmatched, 9}),
    [](const testing::TestParamInfo<ReplyCase>& p) { return std::string(p.param.name); });

TEST(MbapReply, WithNothingAwaitedEveryWholeFrameIsUnmatched) {
    const Bytes frame = mbap_frame(0x0102, 7, kTwoRegisters);
    // This is the same frame that is Matching against `kAwaited`; without an expectation it is
    // still framed, but belongs to no request.
    EXPECT_EQ(monitor::parse_mbap_reply(frame.data(), frame.size(), std::nullopt).verdict,
              MbapVerdict::Unmatched);
}

TEST(MbapFrames, RtuRequestAndReplyTranslateBothWays) {
    // An RTU frame is address, function, data and CRC. Going to MBAP, the address becomes the unit
    // id and the CRC is dropped.
    const Bytes request = with_crc({7, 3, 0x00, 0x07, 0x00, 0x4A});
    EXPECT_EQ(monitor::mbap_from_rtu(0x0102, request.data(), request.size()),
              (mbap_frame(0x0102, 7, {3, 0x00, 0x07, 0x00, 0x4A})));
    // Three bytes cannot hold an address, a function and the two CRC bytes, so the result is
    // empty.
    EXPECT_TRUE(monitor::mbap_from_rtu(1, request.data(), 3).empty()) << "no room for a function";

    const Bytes reply = mbap_frame(0x0102, 7, kTwoRegisters);
    // The way back drops the header, puts the unit id in front as the address and computes a new
    // CRC, for exceptions as well.
    EXPECT_EQ(monitor::rtu_from_mbap(reply.data(), reply.size()), reply_frame(7, {0x1234, 0x5678}));
    const Bytes exception = mbap_frame(0x0102, 7, {0x83, 4});
    EXPECT_EQ(monitor::rtu_from_mbap(exception.data(), exception.size()), with_crc({7, 0x83, 4}));
}

// Frames in whatever chunks TCP gives them: a late copy of the previous
// transaction's reply before this one's, split mid-header.
TEST(MbapLink, NumbersRequestsAndDeliversOnlyTheAwaitedReply) {
    monitor::MbapLink link;
    const Bytes request = with_crc({7, 3, 0, 0, 0, 2});
    // Numbering starts at 0 and goes up with each request, even for identical bytes. After the
    // second request transaction 1 is awaited, which makes a reply numbered 0 a late one.
    EXPECT_EQ(link.request(request), mbap_frame(0, 7, {3, 0, 0, 0, 2}));
    EXPECT_EQ(link.request(request), mbap_frame(1, 7, {3, 0, 0, 0, 2}));

    const Bytes stream = followed_by(mbap_frame(0, 7, kTwoRegisters), mbap_frame(1, 7, {3, 4, 0xAB, 0xCD, 0, 1}));
    // The stream is two 13-byte frames. These 10 bytes hold the first header and 3 of its 6 PDU
    // bytes, so the link must keep them until the rest comes.
    link.feed(stream.data(), 10);
    ASSERT_FALSE(link.next()) << "incomplete";
    link.feed(stream.data() + 10, stream.size() - 10);
    const auto late = link.next();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->verdict, MbapVerdict::Unmatched);
    // The unmatched frame is taken off the input by its own 13 bytes, which leaves the awaited
    // reply at the front for the next call.
    EXPECT_EQ(late->bytes, 13U);
    const auto awaited = link.next();
    ASSERT_TRUE(awaited);
    EXPECT_EQ(awaited->verdict, MbapVerdict::Matching);
    EXPECT_EQ(awaited->rtu, reply_frame(7, {0xABCD, 1}));
    // Both frames are used up, so there is nothing left to judge.
    EXPECT_FALSE(link.next());

    // A second copy of the reply just taken is not taken again.
    const Bytes again = mbap_frame(1, 7, {3, 4, 0xAB, 0xCD, 0, 1});
    // The matching reply ended the wait, so this copy meets a link that awaits nothing, although
    // its transaction, unit and function are the same.
    link.feed(again.data(), again.size());
    EXPECT_EQ(link.next()->verdict, MbapVerdict::Unmatched);
}

TEST(MbapLink, AReplyGivenUpOnIsUnmatchedAndGarbageTakesTheInput) {
    monitor::MbapLink link;
    link.request(with_crc({7, 3, 0, 0, 0, 2}));
    // The reply below answers the request just made in transaction, unit and function; it is
    // unmatched only because the wait was given up here.
    link.forget();
    const Bytes reply = mbap_frame(0, 7, kTwoRegisters);
    link.feed(reply.data(), reply.size());
    EXPECT_EQ(link.next()->verdict, MbapVerdict::Unmatched);

    link.request(with_crc({7, 3, 0, 0, 0, 2}));
    // Protocol id 2 makes the first frame malformed. The one behind it is well formed, to show
    // that it is discarded too.
    const Bytes garbage = followed_by(mbap_frame(1, 7, kTwoRegisters, 2), mbap_frame(1, 7, kTwoRegisters));
    link.feed(garbage.data(), garbage.size());
    const auto frame = link.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->verdict, MbapVerdict::Malformed);
    // A malformed header gives no length to skip by, so all 26 bytes are dropped and not just the
    // first 13.
    EXPECT_EQ(frame->bytes, garbage.size()) << "what follows garbage cannot be framed";
    EXPECT_FALSE(link.next());
}

}  // namespace
}  // namespace monitor_test
