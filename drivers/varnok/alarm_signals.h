#pragma once

#include <cstddef>

#include "drivers/varnok/varnok_data.h"

// The controller's fixed status signals, reported after every round in this
// order with the leading level 1; name and text are the same string.
struct StatusSignal {
    const char* key;
    const char* code;
    const char* name;
    unsigned short number;
    bool (*active)(const Varnok_Data_t& record);
};

constexpr unsigned kGensetRunning = 0x0040;  // bin_outputs bit 6
constexpr unsigned kLowOilPressure = 0x0008; // bin_inputs bit 3
constexpr unsigned kHighTemperature = 0x0010; // bin_inputs bit 4
constexpr int kAutoMode = 2;

inline bool genset_running(const Varnok_Data_t& r) { return (r.bin_outputs & kGensetRunning) != 0; }

inline constexpr StatusSignal kStatusSignals[] = {
    {"zet40_0", "05009", "油机启动", 1, genset_running},
    {"zet40_1", "05023", "手动控制状态", 2,
     [](const Varnok_Data_t& r) { return r.controllerMode != kAutoMode; }},
    // A stopped engine has no oil pressure: the input counts only while the
    // genset runs.
    {"zet40_3", "05010", "低油压告警", 4,
     [](const Varnok_Data_t& r) { return genset_running(r) && (r.bin_inputs & kLowOilPressure) != 0; }},
    {"zet40_4", "05013", "高温告警", 5,
     [](const Varnok_Data_t& r) { return (r.bin_inputs & kHighTemperature) != 0; }},
};

inline constexpr const char* kBatteryKey = "ZET40_battery";
// The record field the battery signal checks (the value key battery_voltage).
inline constexpr std::size_t kBatteryOffset = offsetof(Varnok_Data_t, battery_voltage);
inline constexpr const char* kBatteryName = "电池电压";
inline constexpr int kBatteryKind = 6;

// Entries of the controller's alarm list, classed by the first marker their
// text contains; an entry whose text starts with '!' is active.
struct AlarmClass {
    const char* marker;  // nullptr: every other entry
    const char* key;
    const char* text;
    unsigned short number;
};

inline constexpr AlarmClass kAlarmClasses[] = {
    {"SD", "alarmList_sd", "停机", 1},
    {"BOC", "alarmList_boc", "断路器断开,冷却停机", 2},
    {nullptr, "alarmList_other", "其他故障告警", 3},
};
inline constexpr const char* kAlarmListCode = "05024";
inline constexpr const char* kAlarmListName = "其他告警";
inline constexpr char kActiveMark = '!';
inline constexpr int kStatusLevel = 1;
inline constexpr int kAlarmListLevel = 2;
// A round is not reported while the controller sits in this state.
inline constexpr unsigned kQuietState = 30;
