/*
 * Converts Modbus frames between RTU and MBAP form, and judges whether the bytes at the start of a
 * buffer hold a whole reply and whether it is the awaited one. The functions keep no state: the
 * caller owns the buffer and the expectation, and uses the returned length to take a judged frame
 * off the front. A CRC is dropped unchecked on the way out and computed afresh on the way back.
 */
#include "monitor/line/mbap_frame.h"

#include <algorithm>

#include "host/modbus_crc.h"

namespace monitor {
namespace {
constexpr unsigned char kExceptionBit = 0x80;
constexpr unsigned char kReadHoldingRegisters = 0x03;
constexpr std::size_t kLengthCounted = 6;  // header bytes before the unit id's
constexpr std::size_t kMaxPdu = 253;
constexpr std::size_t kRtuCrc = 2;

std::uint16_t word_at(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put_word(std::uint16_t value, unsigned char* out) {
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value & 0xFFU);
}

// The PDU's length fits its function: an exception reply carries one code,
// a register read's byte count covers the rest of the frame.
bool pdu_length_fits(const unsigned char* pdu, std::size_t pdu_length) {
    if ((pdu[0] & kExceptionBit) != 0) return pdu_length == 2;
    if (pdu[0] == kReadHoldingRegisters) return pdu_length >= 2 && pdu[1] + 2U == pdu_length;
    return true;
}
}  // namespace

void encode_mbap_header(const MbapHeader& header, unsigned char* out) {
    put_word(header.transaction, out);
    put_word(header.protocol, out + 2);
    put_word(header.length, out + 4);
    out[6] = header.unit;
}

MbapHeader parse_mbap_header(const unsigned char* in) {
    return {word_at(in), word_at(in + 2), word_at(in + 4), in[6]};
}

MbapReply parse_mbap_reply(const unsigned char* bytes, std::size_t size,
                           const std::optional<MbapExpectation>& expected) {
    if (size < kMbapHeaderSize) return {};
    const MbapHeader header = parse_mbap_header(bytes);
    // The header's length also counts the unit id, so the PDU is one byte less. A length of 0
    // stays 0 instead of wrapping round, and is then Malformed.
    const std::size_t pdu_length = header.length > 0 ? header.length - 1U : 0;
    if (header.protocol != 0 || pdu_length < 1 || pdu_length > kMaxPdu) {
        return {MbapVerdict::Malformed, 0};
    }
    // A reply carrying two registers has header length 7 (unit id, function, byte count, 4 data
    // bytes), so the frame is 13 bytes.
    const std::size_t length = kLengthCounted + header.length;
    if (size < length) return {};
    const unsigned char* pdu = bytes + kMbapHeaderSize;
    // Checked only once the whole frame is in, because the byte count may not have arrived
    // earlier.
    if (!pdu_length_fits(pdu, pdu_length)) return {MbapVerdict::Malformed, 0};
    // With the exception bit masked off, 0x83 answers a request for function 0x03.
    const bool matches = expected && header.transaction == expected->transaction &&
                         header.unit == expected->unit &&
                         (pdu[0] & ~kExceptionBit) == expected->function;
    return {matches ? MbapVerdict::Matching : MbapVerdict::Unmatched, length};
}

std::vector<unsigned char> mbap_from_rtu(std::uint16_t transaction, const unsigned char* rtu,
                                         std::size_t size) {
    if (size < 1 + 1 + kRtuCrc) return {};
    const std::size_t pdu_length = size - 1 - kRtuCrc;
    std::vector<unsigned char> frame(kMbapHeaderSize + pdu_length);
    // An 8-byte RTU request has a 5-byte PDU, so its header length is 6 and its frame 12 bytes.
    encode_mbap_header({transaction, 0, static_cast<std::uint16_t>(1 + pdu_length), rtu[0]},
                       frame.data());
    std::copy(rtu + 1, rtu + 1 + pdu_length, frame.begin() + kMbapHeaderSize);
    return frame;
}

std::vector<unsigned char> rtu_from_mbap(const unsigned char* frame, std::size_t size) {
    // Starts at the header's last byte, the unit id, which becomes the RTU address.
    std::vector<unsigned char> rtu(frame + kMbapHeaderSize - 1, frame + size);
    const std::uint16_t crc = modbus_crc16(rtu.data(), rtu.size());
    // RTU sends the CRC low byte first, unlike the big-endian header words.
    rtu.push_back(static_cast<unsigned char>(crc & 0xFFU));
    rtu.push_back(static_cast<unsigned char>(crc >> 8));
    return rtu;
}

}  // namespace monitor
