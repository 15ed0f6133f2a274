#pragma once

#include <cstdint>
#include <memory>

#include "framework/uni_data_device.h"
#include "host/sp_modbus.h"
#include "tests/support/recording_controller.h"

// A small record and device for the generic round logic.
struct __attribute__((packed)) Small_Data_t {
    std::uint32_t data_id;
    std::uint16_t value;
    float level;
    std::uint8_t update_time[7];
};
static_assert(sizeof(Small_Data_t) == 17, "packed");

class SmallDevice : public UniDataDevice<Small_Data_t, SPModbus, 77> {
public:
    explicit SmallDevice(std::shared_ptr<RecordingController> c = nullptr) {
        recorder_ = c;
        if (c) controller_ = c;
    }
    int process_payload(tab_type, unsigned int) override { return 1; }
    void Reset() override { log("Reset"); }
    void RunCheckThreshold() override {
        log("RunCheckThreshold");
        if (report_from_driver) reportFlag = 1;
    }
    // Round completion publishes through SMDVDevice directly, never through
    // an override: a call here would show in the log.
    int SendSP(int, const unsigned char*, unsigned int, bool) override {
        log("overridden SendSP");
        return 0;
    }
    void set_data_id(unsigned int id) { dataId = id; }
    Small_Data_t& record() { return data_; }

    void log(const char* op) {
        if (auto c = recorder_.lock()) c->calls.emplace_back(op);
    }
    bool report_from_driver = false;

private:
    std::weak_ptr<RecordingController> recorder_;
};
