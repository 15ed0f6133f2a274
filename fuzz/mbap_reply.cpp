// The Modbus TCP link's reply parsing fed arbitrary byte chunks between
// requests, give-ups and new connections.
//
// Input, a list of operations: a byte b below 0x80 is a chunk of the b + 1
// bytes that follow; 0x80 + 4k is a request, with the unit, function and
// register count (1 byte each) that follow; 0x81 + 4k gives the awaited
// reply up (the host's reply timer); any other byte with bit 7 set is a new
// connection.
//
// An independent reading of the bytes fed says what must happen: every frame
// taken is whole and comes off the front of the input; only the awaited
// transaction's reply, for its unit and function, is delivered, once, as an
// RTU frame with a good CRC carrying the same PDU; a frame that is not
// Modbus takes all input.
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/byte_reader.h"
#include "fuzz/require.h"
#include "host/modbus_crc.h"
#include "monitor/line/mbap_link.h"

namespace {

constexpr unsigned kMaxOperations = 256;
constexpr std::size_t kHeader = 7;

using Bytes = std::vector<unsigned char>;
using monitor::MbapVerdict;

struct Awaited {
    std::uint16_t transaction;
    unsigned char unit;
    unsigned char function;
};

unsigned word_at(const Bytes& b, std::size_t i) {
    return (static_cast<unsigned>(b[i]) << 8) | b[i + 1];
}

void check(const monitor::MbapLink::Frame& frame, Bytes& input, std::optional<Awaited>& awaited) {
    if (frame.verdict == MbapVerdict::Malformed) {
        require(frame.bytes == input.size(), "a frame that is not Modbus takes all input");
        input.clear();
        return;
    }
    require(frame.bytes >= kHeader + 1 && frame.bytes <= input.size(), "a frame is whole");
    require(word_at(input, 2) == 0, "a taken frame has protocol id 0");
    require(word_at(input, 4) + 6 == frame.bytes, "a taken frame is as long as it says");
    const bool for_awaited = awaited && word_at(input, 0) == awaited->transaction &&
                             input[6] == awaited->unit &&
                             (input[7] & 0x7FU) == awaited->function;
    if (frame.verdict == MbapVerdict::Matching) {
        require(for_awaited, "only the awaited reply is delivered");
        require(frame.rtu.size() == frame.bytes - kHeader + 1 + 2, "the RTU frame is unit, PDU, CRC");
        require(Bytes(frame.rtu.begin(), frame.rtu.end() - 2) ==
                    Bytes(input.begin() + kHeader - 1, input.begin() + static_cast<long>(frame.bytes)),
                "the RTU frame carries the reply's unit and PDU");
        const std::uint16_t crc = modbus_crc16(frame.rtu.data(), frame.rtu.size() - 2);
        require(frame.rtu[frame.rtu.size() - 2] == (crc & 0xFFU) &&
                    frame.rtu.back() == (crc >> 8),
                "the RTU frame's CRC is good");
        awaited.reset();
    } else {
        require(frame.verdict == MbapVerdict::Unmatched, "a whole frame is judged");
        require(frame.rtu.empty(), "an unmatched frame delivers nothing");
    }
    input.erase(input.begin(), input.begin() + static_cast<long>(frame.bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    monitor::MbapLink link;
    ByteReader in(data, size);
    Bytes input;  // fed and not yet taken
    std::optional<Awaited> awaited;
    std::uint16_t next_transaction = 0;
    for (unsigned op = 0; op < kMaxOperations && !in.empty(); ++op) {
        const std::uint8_t b = in.byte();
        if (b < 0x80) {
            const Bytes chunk = in.bytes(b + 1U);
            link.feed(chunk.data(), chunk.size());
            input.insert(input.end(), chunk.begin(), chunk.end());
            while (const auto frame = link.next()) check(*frame, input, awaited);
        } else if ((b & 3U) == 0) {
            const unsigned char unit = in.byte();
            const unsigned char function = in.byte();
            Bytes request{unit, function, 0, 0, 0, in.byte()};
            const std::uint16_t crc = modbus_crc16(request.data(), request.size());
            request.push_back(static_cast<unsigned char>(crc & 0xFFU));
            request.push_back(static_cast<unsigned char>(crc >> 8));
            const Bytes sent = link.request(request);
            require(sent.size() == kHeader + 5 && word_at(sent, 0) == next_transaction &&
                        sent[6] == unit && sent[7] == function,
                    "a request goes out with the next transaction id and the address as unit");
            awaited = Awaited{next_transaction++, unit, function};
        } else if ((b & 3U) == 1) {
            link.forget();
            awaited.reset();
        } else {
            link.reset();
            input.clear();
            awaited.reset();
        }
    }
    return 0;
}
