#pragma once

#include <string>

#include "drivers/varnok/varnok_data.h"
#include "framework/uni_data_device.h"
#include "host/sp_modbus.h"

inline constexpr int kVarnokRecordType = 5076;

// One generator-set controller on a serial line. Each polling request reads
// the measurement, mode, counter and alarm-count blocks, then one block per
// alarm text, decoding each reply into the record in place.
class Varnok : public UniDataDevice<Varnok_Data_t, SPModbus, kVarnokRecordType> {
public:
    Varnok();
    float Get_Value(unsigned int, const std::string& key) const override;
    ~Varnok() override;
    int RefreshStatus() override;
    int process_payload(SPModbus::tab_type kind, unsigned int count) override;
    void RunCheckThreshold() override;

    int alarm_index() const { return alarmIndex; }

private:
    int decode_step(unsigned int count);
    int store_alarm_text(unsigned int count);
    void request_alarm_text();
    void evaluate_alarm_list();

    int alarmIndex = 0;
};
