#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drivers/varnok/varnok_data.h"

// How a register (or a register pair, high half first) becomes a record field.
enum class Rule : std::uint8_t {
    AsIs,         // u16 as read
    Div10,        // float(r) / 10 in single precision
    Div10Int,     // Div10 truncated to an unsigned integer, low 16 bits kept
    Div100Float,  // float(r / 100), remainder dropped first
    Pair,         // u32, high register first
    PairDiv10,    // float(int32(pair) / 10), truncated toward zero
    Signed,       // i16
    LowByte,      // u8, high byte dropped
};

constexpr std::size_t rule_width(Rule rule) {
    switch (rule) {
        case Rule::AsIs:
        case Rule::Div10Int:
        case Rule::Signed: return 2;
        case Rule::LowByte: return 1;
        case Rule::Div10:
        case Rule::Div100Float:
        case Rule::Pair:
        case Rule::PairDiv10: return 4;
    }
    return 0;
}

constexpr unsigned rule_registers(Rule rule) {
    return (rule == Rule::Pair || rule == Rule::PairDiv10) ? 2U : 1U;
}

struct RegisterBlock {
    std::uint16_t start;
    std::uint16_t count;
};

// The fixed requests of a round, in polling order (steps 1 to 4). Step 5
// reads one alarm text per counted alarm.
inline constexpr RegisterBlock kPollBlocks[] = {
    {7, 74},    // 1: measurements
    {3156, 1},  // 2: controller mode
    {3000, 13}, // 3: counters
    {6353, 1},  // 4: alarm count
};
inline constexpr int kAlarmCountStep = 4;
inline constexpr int kAlarmTextStep = 5;
inline constexpr std::uint16_t kAlarmListStart = 6668;
inline constexpr std::uint16_t kAlarmBlockRegisters = kAlarmTextSize / 2;

struct RegisterField {
    std::uint8_t step;
    std::uint16_t reg;
    std::uint16_t offset;
    std::uint8_t width;
    Rule rule;
    std::string_view name;  // the record field
    std::string_view key;   // empty: reaches the host only inside the record
};

#define VARNOK_FIELD(step, reg, field, rule, key) \
    {step, reg, offsetof(Varnok_Data_t, field), sizeof(Varnok_Data_t::field), Rule::rule, #field, key}

// The controller's register map: one row per record field filled from the
// line, in polling order. Decoding, Get_Value, the simulator and the record
// inspector all read this table.
inline constexpr RegisterField kRegisterMap[] = {
    VARNOK_FIELD(1, 7, l1_n, AsIs, "l1_n"),
    VARNOK_FIELD(1, 8, l2_n, AsIs, "l2_n"),
    VARNOK_FIELD(1, 9, l3_n, AsIs, "l3_n"),
    VARNOK_FIELD(1, 12, l1_l2, AsIs, "l1_l2"),
    VARNOK_FIELD(1, 13, l2_l3, AsIs, "l2_l3"),
    VARNOK_FIELD(1, 14, l3_l1, AsIs, "l3_l1"),
    VARNOK_FIELD(1, 15, l1_i, AsIs, "l1_i"),
    VARNOK_FIELD(1, 16, l2_i, AsIs, "l2_i"),
    VARNOK_FIELD(1, 17, l3_i, AsIs, "l3_i"),
    VARNOK_FIELD(1, 19, rpm, AsIs, "rpm"),
    VARNOK_FIELD(1, 20, reg_20, Div10, ""),
    VARNOK_FIELD(1, 26, reg_26, AsIs, ""),
    VARNOK_FIELD(1, 27, reg_27, AsIs, ""),
    VARNOK_FIELD(1, 28, reg_28, AsIs, ""),
    VARNOK_FIELD(1, 29, reg_29, AsIs, ""),
    VARNOK_FIELD(1, 30, reg_30, AsIs, ""),
    VARNOK_FIELD(1, 31, reg_31, AsIs, ""),
    VARNOK_FIELD(1, 32, reg_32, AsIs, ""),
    VARNOK_FIELD(1, 33, reg_33, AsIs, ""),
    VARNOK_FIELD(1, 34, reg_34, Div100Float, ""),
    VARNOK_FIELD(1, 35, reg_35, Div100Float, ""),
    VARNOK_FIELD(1, 36, reg_36, Div100Float, ""),
    VARNOK_FIELD(1, 37, reg_37, Div100Float, ""),
    VARNOK_FIELD(1, 39, reg_39, AsIs, ""),
    VARNOK_FIELD(1, 40, reg_40, AsIs, ""),
    VARNOK_FIELD(1, 41, reg_41, AsIs, ""),
    VARNOK_FIELD(1, 42, reg_42, AsIs, ""),
    VARNOK_FIELD(1, 43, reg_43, AsIs, ""),
    VARNOK_FIELD(1, 44, reg_44, AsIs, ""),
    VARNOK_FIELD(1, 45, reg_45, AsIs, ""),
    VARNOK_FIELD(1, 46, reg_46, AsIs, ""),
    VARNOK_FIELD(1, 47, mains_l1_n, AsIs, "mains_l1_n"),
    VARNOK_FIELD(1, 48, mains_l2_n, AsIs, "mains_l2_n"),
    VARNOK_FIELD(1, 49, mains_l3_n, AsIs, "mains_l3_n"),
    VARNOK_FIELD(1, 51, mains_l1_l2, AsIs, "mains_l1_l2"),
    VARNOK_FIELD(1, 52, mains_l2_l3, AsIs, "mains_l2_l3"),
    VARNOK_FIELD(1, 53, mains_l3_l1, AsIs, "mains_l3_l1"),
    VARNOK_FIELD(1, 54, mains_freq, Div10Int, "mains_freq"),
    VARNOK_FIELD(1, 57, battery_voltage, Div10, "battery_voltage"),
    VARNOK_FIELD(1, 59, dplus, Div10, "dplus"),
    VARNOK_FIELD(1, 60, oil_presure, Div10, "oil_presure"),
    VARNOK_FIELD(1, 61, engine_temp, AsIs, "engine_temp"),
    VARNOK_FIELD(1, 68, bin_inputs, AsIs, "bin_inputs"),
    VARNOK_FIELD(1, 69, bin_outputs, AsIs, "bin_outputs"),
    VARNOK_FIELD(1, 70, iom_bin_inp, AsIs, "iom_bin_inp"),
    VARNOK_FIELD(1, 79, reg_79, AsIs, ""),
    VARNOK_FIELD(1, 80, breaker_state, AsIs, "breaker_state"),
    VARNOK_FIELD(2, 3156, controllerMode, Signed, "controllerMode"),
    VARNOK_FIELD(3, 3000, run_hours, PairDiv10, "run_hours"),
    VARNOK_FIELD(3, 3003, maintainance, AsIs, "maintainance"),
    VARNOK_FIELD(3, 3004, num_starts, AsIs, "num_starts"),
    VARNOK_FIELD(3, 3005, genset_kwh, Pair, "genset_kwh"),
    VARNOK_FIELD(3, 3007, genset_kvarh, Pair, "genset_kvarh"),
    VARNOK_FIELD(3, 3009, num_estops, Pair, "num_estops"),
    VARNOK_FIELD(3, 3011, shutdowns, Pair, "shutdowns"),
    VARNOK_FIELD(4, 6353, alarm_count, LowByte, ""),
};
#undef VARNOK_FIELD

inline constexpr std::size_t kValueKeyCount = 33;

// Rows of one polling step, which stand together in the table.
struct FieldRange {
    const RegisterField* first;
    const RegisterField* last;
    const RegisterField* begin() const { return first; }
    const RegisterField* end() const { return last; }
};
FieldRange fields_of_step(int step);

// Decodes one row from the registers of its block (block[0] is the block's
// first register) into the record bytes.
void decode_field(const RegisterField& field, const std::uint16_t* block,
                  unsigned char* record);
// The row's field as Get_Value answers it.
float field_value(const RegisterField& field, const unsigned char* record);
// The row's field exactly as stored (32-bit counters included), for tools.
double field_number(const RegisterField& field, const unsigned char* record);
// The row that answers a value key, or nullptr; exact, case-sensitive.
const RegisterField* find_value_key(std::string_view key);
