#pragma once

// Modbus RTU frames as a controller sends them, for tests that feed the
// host's master or play the far end of a line.

#include <cstdint>
#include <vector>

#include "host/modbus_crc.h"

// The frame with its CRC appended, low byte first.
inline std::vector<unsigned char> with_crc(std::vector<unsigned char> frame) {
    const std::uint16_t crc = modbus_crc16(frame.data(), frame.size());
    frame.push_back(static_cast<unsigned char>(crc & 0xFF));
    frame.push_back(static_cast<unsigned char>(crc >> 8));
    return frame;
}

// A function-3 reply from `address` carrying `registers`, each high byte first.
inline std::vector<unsigned char> reply_frame(unsigned char address,
                                              const std::vector<std::uint16_t>& registers) {
    std::vector<unsigned char> frame{address, 3, static_cast<unsigned char>(2 * registers.size())};
    for (std::uint16_t r : registers) {
        frame.push_back(static_cast<unsigned char>(r >> 8));
        frame.push_back(static_cast<unsigned char>(r & 0xFF));
    }
    return with_crc(std::move(frame));
}
