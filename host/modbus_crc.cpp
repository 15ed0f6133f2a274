#include "host/modbus_crc.h"

#include <array>

namespace {

// CRC-16/MODBUS (reflected polynomial 0xA001), one table step per byte
// instead of eight shifts: the master checks every reply byte with it.
constexpr std::array<std::uint16_t, 256> make_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        unsigned crc = n;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) ? (crc >> 1) ^ 0xA001U : crc >> 1;
        table[n] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kTable = make_table();
static_assert(kTable[1] == 0xC0C1 && kTable[255] == 0x4040, "CRC-16/MODBUS table");

}  // namespace

std::uint16_t modbus_crc16(const unsigned char* bytes, std::size_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ bytes[i]) & 0xFFU]);
    return crc;
}
