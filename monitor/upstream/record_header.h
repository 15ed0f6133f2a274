#pragma once

// The upstream wire format of a record message, defined once: the host's
// encoder (monitor/upstream/upstream_message.cpp) writes it and the
// inspector's parser (tools/varnok-inspect/fleet_message.cpp) reads it.
// A record message is an 8-byte header, then the record exactly as
// published:
//   bytes 0-3  sequence number of the data id's records, little-endian
//   bytes 4-5  record type (5076 for the genset record), little-endian
//   byte 6     flags: bit 0 set when the message is replayed from the outbox
//   byte 7     reserved, 0
// Header only, the standard library alone (CMake target upstream_wire): the
// board's host and the centre's tools both include it.

#include <cstddef>
#include <cstdint>

namespace upstream_wire {

inline constexpr std::size_t kRecordHeaderSize = 8;
inline constexpr unsigned char kReplayedFlag = 0x01;  // in `flags`

struct RecordHeader {
    std::uint32_t seq = 0;
    std::uint16_t type = 0;
    unsigned char flags = 0;
    unsigned char reserved = 0;
};

// The header of a message as the host sends it: no flag but the replay bit.
constexpr RecordHeader record_header(std::uint32_t seq, std::uint16_t type, bool replayed) {
    return RecordHeader{seq, type, static_cast<unsigned char>(replayed ? kReplayedFlag : 0U), 0};
}

// Writes the header's kRecordHeaderSize bytes at `out`.
inline void write_record_header(const RecordHeader& header, unsigned char* out) {
    for (unsigned i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>((header.seq >> (8 * i)) & 0xFFU);
    out[4] = static_cast<unsigned char>(header.type & 0xFFU);
    out[5] = static_cast<unsigned char>((header.type >> 8) & 0xFFU);
    out[6] = header.flags;
    out[7] = header.reserved;
}

// Reads the kRecordHeaderSize bytes at `in` (the caller has checked that
// there are that many); every field as it is, nothing checked.
inline RecordHeader read_record_header(const unsigned char* in) {
    RecordHeader header;
    for (unsigned i = 0; i < 4; ++i) header.seq |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    header.type = static_cast<std::uint16_t>(in[4] | in[5] << 8);
    header.flags = in[6];
    header.reserved = in[7];
    return header;
}

}  // namespace upstream_wire
