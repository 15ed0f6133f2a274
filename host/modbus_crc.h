#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_api.h"

// Modbus RTU CRC-16 (polynomial 0xA001 reflected, initial 0xFFFF). On the
// wire the low byte goes first.
HOST_API std::uint16_t modbus_crc16(const unsigned char* bytes, std::size_t length);
