#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Modbus RTU CRC-16 (polynomial 0xA001 reflected, start 0xFFFF).
std::uint16_t modbus_crc16(const std::uint8_t* data, std::size_t size);

// The frame on the line: address and PDU, then the CRC, low byte first.
std::vector<std::uint8_t> rtu_frame(std::vector<std::uint8_t> address_and_pdu);

// The length of a whole request frame, address to CRC, from its first `size`
// bytes; 0 while they are too few to tell. Follows libmodbus's request
// layouts, so that a frame of any function can be skipped or refused whole.
std::size_t request_frame_length(const std::uint8_t* head, std::size_t size);
