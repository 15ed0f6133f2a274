#pragma once

#include <cstdint>
#include <iostream>

#include "host/host_api.h"
#include "host/smd_spdevice.h"

// The host's Modbus RTU master for one device: frames function-3 requests,
// reassembles the reply from whatever chunks the line delivers, and hands the
// registers to the driver through process_payload.
class HOST_API SPModbus : public SMDSPDevice {
public:
    enum tab_type { TAB_BITS = 0, TAB_REGISTERS = 1 };
    static constexpr unsigned int kMaxRegisters = 125;

    SPModbus();
    ~SPModbus() override;

    // Reads "address" (slave address 1-247, default 1). Returns 0, or -1 when
    // the address is out of range (the previous one is kept).
    int InitSetting(const Json::Value& config) override;
    // Returns 1 when a reply was delivered, 0 while more bytes are needed,
    // -1 when the bytes were refused.
    int process(unsigned char* bytes, unsigned int length) override;

    virtual int process_payload(tab_type kind, unsigned int count) = 0;
    virtual int on_error() {
        std::cout << "SPModbus get error" << std::endl;
        return 0;
    }

    // Sends a function-3 request; whatever is left of an earlier reply is
    // dropped first. Returns SendData's result, or -1 for a count outside
    // 1-125.
    int modbus_read_registers(int start, int count);
    // The host's reply timer ran out: the pending request is abandoned and a
    // late reply to it is dropped.
    void abandon_request();
    bool awaiting_reply() const { return state_ == State::Awaiting; }
    unsigned char slave_address() const { return slave_; }

    std::uint16_t tab_registers[kMaxRegisters] = {};

private:
    enum class State : unsigned char { Idle, Awaiting, Discarding };
    // Longest reply: address, function, byte count, 250 data bytes, CRC.
    static constexpr unsigned int kMaxFrame = 3 + 2 * kMaxRegisters + 2;

    int fail();
    int take_reply();

    State state_ = State::Idle;
    unsigned char slave_ = 1;
    unsigned int expected_count_ = 0;
    unsigned int rx_length_ = 0;
    unsigned char rx_[kMaxFrame] = {};
};
