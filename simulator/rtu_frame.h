#pragma once

#include <cstdint>
#include <vector>

// Modbus RTU CRC-16 (polynomial 0xA001 reflected, start 0xFFFF).
std::uint16_t modbus_crc16(const std::uint8_t* data, std::size_t size);

// The frame on the line: address and PDU, then the CRC, low byte first.
std::vector<std::uint8_t> rtu_frame(std::vector<std::uint8_t> address_and_pdu);
