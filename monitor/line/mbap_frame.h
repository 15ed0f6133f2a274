#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace monitor {

// Modbus TCP's MBAP header: transaction id, protocol id (0 for Modbus),
// length of what follows it (unit id and PDU), unit id; big-endian.
struct MbapHeader {
    std::uint16_t transaction = 0;
    std::uint16_t protocol = 0;
    std::uint16_t length = 0;
    std::uint8_t unit = 0;
};
constexpr std::size_t kMbapHeaderSize = 7;

void encode_mbap_header(const MbapHeader& header, unsigned char* out);
// Reads kMbapHeaderSize bytes.
MbapHeader parse_mbap_header(const unsigned char* in);

// The request a reply must answer.
struct MbapExpectation {
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
};

enum class MbapVerdict {
    Incomplete,  // more bytes needed
    Matching,    // the awaited reply, or its exception reply
    Unmatched,   // a whole frame for another transaction, unit or function
    Malformed,   // not an MBAP frame: what follows cannot be framed either
};

struct MbapReply {
    MbapVerdict verdict = MbapVerdict::Incomplete;
    std::size_t length = 0;  // the whole frame's bytes, for Matching and Unmatched
};

// The reply frame at the start of `bytes`. Its protocol id must be 0 and
// its length hold a unit id and a function (at most a 253-byte PDU); an
// exception reply is a code alone, and a register read's byte count fills
// the frame. Without an expectation every whole frame is Unmatched.
MbapReply parse_mbap_reply(const unsigned char* bytes, std::size_t size,
                           const std::optional<MbapExpectation>& expected);

// The Modbus TCP request for an RTU request frame (address, PDU, CRC): the
// unit id is the address, the CRC is left off. Empty for a frame too short
// to hold a function.
std::vector<unsigned char> mbap_from_rtu(std::uint16_t transaction, const unsigned char* rtu,
                                         std::size_t size);
// The RTU frame a whole MBAP frame's reply would be on a serial line: the
// unit id as address, the PDU, a CRC.
std::vector<unsigned char> rtu_from_mbap(const unsigned char* frame, std::size_t size);

}  // namespace monitor
