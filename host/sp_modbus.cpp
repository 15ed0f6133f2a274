/*
 * Runs one Modbus request at a time through three states. modbus_read_registers moves to Awaiting,
 * process collects chunks until take_reply accepts the frame and returns to Idle, and any refusal
 * goes through fail into Discarding, where bytes are dropped until the next request.
 */
#include "host/sp_modbus.h"

#include <algorithm>
#include <cstring>
#include <json/value.h>

#include "host/modbus_crc.h"

namespace {
constexpr unsigned char kReadHoldingRegisters = 0x03;
constexpr unsigned int kHeader = 3;  // address, function, byte count
constexpr unsigned int kCrc = 2;
}  // namespace

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value& config) {
    const Json::Value& address = config["address"];
    // A missing address is no error: the current one stays.
    if (address.isNull()) return 0;
    const int value = address.asInt();
    if (value < 1 || value > 247) return -1;
    slave_ = static_cast<unsigned char>(value);
    return 0;
}

int SPModbus::modbus_read_registers(int start, int count) {
    if (start < 0 || start > 0xFFFF || count < 1 || count > static_cast<int>(kMaxRegisters)) {
        return -1;
    }
    // Both numbers go high byte first: start 0x006B and count 3 for slave 1 give 01 03 00 6B 00
    // 03, then the CRC.
    unsigned char frame[8] = {slave_,
                              kReadHoldingRegisters,
                              static_cast<unsigned char>(start >> 8),
                              static_cast<unsigned char>(start & 0xFF),
                              static_cast<unsigned char>(count >> 8),
                              static_cast<unsigned char>(count & 0xFF)};
    const std::uint16_t crc = modbus_crc16(frame, 6);
    frame[6] = static_cast<unsigned char>(crc & 0xFFU);
    frame[7] = static_cast<unsigned char>(crc >> 8);
    state_ = State::Awaiting;
    expected_count_ = static_cast<unsigned int>(count);
    rx_length_ = 0;
    return SendData(frame, sizeof frame);
}

void SPModbus::abandon_request() {
    if (state_ != State::Awaiting) return;
    fail();
}

int SPModbus::fail() {
    // The state changes before on_error runs, so a request sent from an override is not
    // overwritten afterwards.
    state_ = State::Discarding;
    rx_length_ = 0;
    on_error();
    return -1;
}

int SPModbus::process(unsigned char* bytes, unsigned int length) {
    if (length == 0) return 0;
    // The rest of a refused reply, or noise after one, until the next request.
    if (state_ == State::Discarding) return -1;
    // Unrequested bytes report one error; the Discarding state then swallows what follows without
    // another.
    if (state_ == State::Idle) return fail();

    // Keeps the copy inside rx_: with 250 bytes held and 10 arriving, only 5 fit in the 255.
    const unsigned int take = std::min(length, kMaxFrame - rx_length_);
    std::memcpy(rx_ + rx_length_, bytes, take);
    rx_length_ += take;

    // Each header field is checked as soon as it is there, so a wrong reply fails without waiting
    // for its full length.
    if (rx_[0] != slave_) return fail();
    if (rx_length_ < 2) return 0;
    if (rx_[1] != kReadHoldingRegisters) return fail();  // exception replies included
    if (rx_length_ < kHeader) return 0;
    // Ten registers need a byte count of 20 and a frame of 25 bytes; the largest request gives
    // 250, which still fits one byte.
    if (rx_[2] != 2 * expected_count_) return fail();
    if (rx_length_ < kHeader + 2 * expected_count_ + kCrc) return 0;
    return take_reply();
}

int SPModbus::take_reply() {
    const unsigned int body = kHeader + 2 * expected_count_;
    const std::uint16_t crc = modbus_crc16(rx_, body);
    if (rx_[body] != (crc & 0xFFU) || rx_[body + 1] != (crc >> 8)) return fail();

    for (unsigned int i = 0; i < expected_count_; ++i) {
        const unsigned char* reg = rx_ + kHeader + 2 * i;
        tab_registers[i] = static_cast<std::uint16_t>((reg[0] << 8) | reg[1]);
    }
    // Bytes past the frame in the same chunk are noise and go with it.
    state_ = State::Idle;
    // Reset before the driver is called, so process_payload may send the next request itself.
    rx_length_ = 0;
    process_payload(TAB_REGISTERS, expected_count_);
    return 1;
}
