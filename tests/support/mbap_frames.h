#pragma once

// Modbus TCP frames written out byte by byte, apart from the host's own
// encoding, for tests and seeds that play a Modbus TCP gateway.

#include <vector>

// Transaction, protocol, a length counting the unit id and the PDU (or
// `length` where a frame must lie about it), unit id, PDU; big-endian.
inline std::vector<unsigned char> mbap_frame(unsigned transaction, unsigned char unit,
                                             const std::vector<unsigned char>& pdu,
                                             unsigned protocol = 0, int length = -1) {
    const unsigned counted =
        length < 0 ? static_cast<unsigned>(pdu.size() + 1) : static_cast<unsigned>(length);
    std::vector<unsigned char> frame{static_cast<unsigned char>(transaction >> 8),
                                     static_cast<unsigned char>(transaction & 0xFF),
                                     static_cast<unsigned char>(protocol >> 8),
                                     static_cast<unsigned char>(protocol & 0xFF),
                                     static_cast<unsigned char>(counted >> 8),
                                     static_cast<unsigned char>(counted & 0xFF),
                                     unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

// The Modbus TCP frame carrying an RTU frame's unit and PDU (its CRC left off).
inline std::vector<unsigned char> mbap_of_rtu(unsigned transaction,
                                              const std::vector<unsigned char>& rtu) {
    return mbap_frame(transaction, rtu[0], std::vector<unsigned char>(rtu.begin() + 1, rtu.end() - 2));
}
