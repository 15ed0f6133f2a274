#pragma once

#include <cstdint>
#include <vector>

// The holding registers the simulated controller serves, indexed by register
// number from 0 up to the end of the alarm list. Registers outside the served
// blocks exist only as padding and are never answered.
class RegisterImage {
public:
    // The alarm count is one byte, so any count up to 255 finds its entries.
    static constexpr unsigned kAlarmEntries = 255;

    RegisterImage();

    // True when every register of [start, start + count) lies in one served block.
    static bool serves(unsigned start, unsigned count);

    std::uint16_t get(unsigned reg) const { return registers_.at(reg); }
    void set(unsigned reg, std::uint16_t value) { registers_.at(reg) = value; }
    // The registers from reg on, as libmodbus and the driver's decoder read them.
    std::uint16_t* from(unsigned reg) { return &registers_.at(reg); }
    const std::uint16_t* from(unsigned reg) const { return &registers_.at(reg); }
    unsigned size() const { return static_cast<unsigned>(registers_.size()); }

private:
    std::vector<std::uint16_t> registers_;
};

// First register of alarm-list entry n.
unsigned alarm_entry_register(unsigned n);
