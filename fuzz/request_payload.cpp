// What the upstream link takes from the network: the request topic's payload
// (any bytes, any length) and, from the same input, a record message built
// and read back.
//
// Input: the whole input is the request payload. Its first four bytes (when
// there are that many) also serve as a sequence number, the fifth as the
// replayed flag, and the rest as a record to wrap in a record message.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/require.h"
#include "monitor/upstream/upstream_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using monitor::Request;
    // Only the five bytes "state" ask for anything.
    const bool state = size == 5 && std::memcmp(data, "state", 5) == 0;
    require(monitor::parse_request(data, size) == (state ? Request::State : Request::Ignored),
            "exactly \"state\" is a request, nothing else");

    if (size < 5) return 0;
    std::uint32_t seq = 0;
    for (std::size_t i = 0; i < 4; ++i) seq |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    const bool replayed = (data[4] & 1U) != 0;
    const monitor::Record record(data + 5, data + size);
    const std::string payload = monitor::record_payload(seq, 5076, replayed, record);
    require(payload.size() == monitor::kRecordHeaderSize + record.size(), "header plus record");
    std::uint32_t read_seq = 0;
    for (std::size_t i = 0; i < 4; ++i)
        read_seq |= static_cast<std::uint32_t>(static_cast<unsigned char>(payload[i])) << (8 * i);
    require(read_seq == seq, "the sequence number reads back");
    require((static_cast<unsigned char>(payload[6]) & monitor::kReplayedFlag) != 0 == replayed,
            "the replayed flag reads back");
    require(payload.compare(monitor::kRecordHeaderSize, std::string::npos,
                            reinterpret_cast<const char*>(record.data()), record.size()) == 0,
            "the record follows unchanged");
    return 0;
}
