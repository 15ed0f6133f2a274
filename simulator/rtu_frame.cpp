#include "simulator/rtu_frame.h"

std::uint16_t modbus_crc16(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            const bool carry = (crc & 1U) != 0;
            crc = static_cast<std::uint16_t>(crc >> 1);
            if (carry) crc = static_cast<std::uint16_t>(crc ^ 0xA001U);
        }
    }
    return crc;
}

std::vector<std::uint8_t> rtu_frame(std::vector<std::uint8_t> frame) {
    const std::uint16_t crc = modbus_crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFFU));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

std::size_t request_frame_length(const std::uint8_t* head, std::size_t size) {
    constexpr std::size_t kAddressAndFunction = 2;
    constexpr std::size_t kCrc = 2;
    if (size < kAddressAndFunction) return 0;
    // Bytes between the function and the CRC, and where a byte count follows them.
    std::size_t fixed = 0;
    bool counted = false;
    switch (head[1]) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x06: fixed = 4; break;  // start or address, count or value
        case 0x0F:
        case 0x10:
            fixed = 5;  // start, count, byte count, then the data
            counted = true;
            break;
        case 0x16: fixed = 6; break;  // address, AND mask, OR mask
        case 0x17:
            fixed = 9;  // read start and count, write start and count, byte count
            counted = true;
            break;
        default: break;  // no data: diagnostics and the like
    }
    const std::size_t head_length = kAddressAndFunction + fixed;
    if (!counted) return head_length + kCrc;
    if (size < head_length) return 0;
    return head_length + head[head_length - 1] + kCrc;
}
