#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "framework/uni_data_device.h"
#include "host/sp_modbus.h"

namespace monitor_test {

struct __attribute__((packed)) TwoStep_Data_t {
    std::uint32_t data_id;
    std::uint16_t first[2];  // registers 0 and 1, read in step 1
    std::uint16_t second;    // register 10, read in step 2
    std::uint8_t update_time[7];
};

// A record device that polls in two steps, so a test can tell whether a
// completed record holds the answers of one poll or of two.
class TwoStepDevice : public UniDataDevice<TwoStep_Data_t, SPModbus, 88> {
public:
    int RefreshStatus() override {
        if (throw_in_refresh) throw std::runtime_error("refresh failed");
        pollStep = 1;
        modbus_read_registers(0, 2);
        return 1;
    }
    int process_payload(tab_type, unsigned int count) override {
        if (throw_in_payload) throw std::runtime_error("payload failed");
        if (pollStep == 1 && count == 2) {
            data_.first[0] = tab_registers[0];
            data_.first[1] = tab_registers[1];
            pollStep = 2;
            modbus_read_registers(10, 1);
        } else if (pollStep == 2 && count == 1) {
            data_.second = tab_registers[0];
            RoundDone();
        }
        return 1;
    }
    int on_error() override {
        ++errors;
        return 0;
    }
    void Reset() override {}

    const TwoStep_Data_t& record() const { return data_; }
    unsigned errors = 0;
    bool throw_in_refresh = false;
    bool throw_in_payload = false;
};

}  // namespace monitor_test
