/*
 * Fixes the byte layout of one controller's record, which is filled in place and then sent, saved
 * and restored as raw bytes. Members are packed without padding, so a member's offset is the sum
 * of the sizes before it. The checks below the struct pin the offsets and the total length, so
 * adding, removing or resizing a member stops the build instead of silently shifting the fields
 * behind it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// store_alarm_text copies registers straight into a slot, so on a big-endian host the two
// characters of each register would change places.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the record and the alarm texts are little-endian memory images");

constexpr std::size_t kAlarmSlots = 15;
// The 50-byte copy of a polled text leaves the 51st byte alone. The constructor zeroes it, but a
// cache restore can overwrite it, which is why evaluate_alarm_list bounds its scan with strnlen.
constexpr std::size_t kAlarmSlotSize = 51;  // 50 text bytes and a zero byte
constexpr std::size_t kAlarmTextSize = 50;  // one 25-register block

// The device record, published as type 5076, stored in the history and
// restored from the cache: an external format, fixed to the byte. Which
// register fills which field, and by what rule, is in register_map.h.
struct __attribute__((packed)) Varnok_Data_t {
    std::uint32_t data_id;
    std::uint16_t l1_n;
    std::uint16_t l2_n;
    std::uint16_t l3_n;
    std::uint16_t l1_l2;
    std::uint16_t l2_l3;
    std::uint16_t l3_l1;
    std::uint16_t l1_i;
    std::uint16_t l2_i;
    std::uint16_t l3_i;
    std::uint16_t rpm;
    float reg_20;
    std::uint16_t reg_26;
    std::uint16_t reg_27;
    std::uint16_t reg_28;
    std::uint16_t reg_29;
    // No row of kRegisterMap fills these two bytes; they keep reg_30 at offset 38.
    std::uint8_t reserved_36[2];
    std::uint16_t reg_30;
    std::uint16_t reg_31;
    std::uint16_t reg_32;
    std::uint16_t reg_33;
    float reg_34;
    float reg_35;
    float reg_36;
    float reg_37;
    std::uint16_t reg_39;
    std::uint16_t reg_40;
    std::uint16_t reg_41;
    std::uint16_t reg_42;
    std::uint16_t reg_43;
    std::uint16_t reg_44;
    std::uint16_t reg_45;
    std::uint16_t reg_46;
    std::uint16_t mains_l1_n;
    std::uint16_t mains_l2_n;
    std::uint16_t mains_l3_n;
    std::uint16_t mains_l1_l2;
    std::uint16_t mains_l2_l3;
    std::uint16_t mains_l3_l1;
    std::uint16_t mains_freq;
    float battery_voltage;
    float dplus;
    float oil_presure;
    std::uint16_t engine_temp;
    std::uint16_t bin_inputs;
    std::uint16_t bin_outputs;
    std::uint16_t iom_bin_inp;
    std::uint16_t reg_79;
    std::uint16_t breaker_state;
    float run_hours;
    std::uint16_t maintainance;
    std::uint16_t num_starts;
    // Above 16777216 a float cannot hold every whole number, so Get_Value may round the 32-bit
    // counters.
    std::uint32_t genset_kwh;
    std::uint32_t genset_kvarh;
    std::uint32_t num_estops;
    std::uint32_t shutdowns;
    std::int16_t controllerMode;
    // decode_step cuts a polled count to 15, but a restored record can hold up to 255, so readers
    // still need their own bound.
    std::uint8_t alarm_count;
    // Slot i starts at 143 + 51 * i; the 15 slots take 765 bytes and end at 908, where update_time
    // begins.
    char alarm_list[kAlarmSlots][kAlarmSlotSize];
    std::uint8_t update_time[7];
};

#define VARNOK_AT(field, offset) \
    static_assert(offsetof(Varnok_Data_t, field) == (offset), #field " moved")
VARNOK_AT(data_id, 0);
VARNOK_AT(l1_n, 4);
VARNOK_AT(l2_n, 6);
VARNOK_AT(l3_n, 8);
VARNOK_AT(l1_l2, 10);
VARNOK_AT(l2_l3, 12);
VARNOK_AT(l3_l1, 14);
VARNOK_AT(l1_i, 16);
VARNOK_AT(l2_i, 18);
VARNOK_AT(l3_i, 20);
VARNOK_AT(rpm, 22);
VARNOK_AT(reg_20, 24);
VARNOK_AT(reg_26, 28);
VARNOK_AT(reg_27, 30);
VARNOK_AT(reg_28, 32);
VARNOK_AT(reg_29, 34);
VARNOK_AT(reserved_36, 36);
VARNOK_AT(reg_30, 38);
VARNOK_AT(reg_31, 40);
VARNOK_AT(reg_32, 42);
VARNOK_AT(reg_33, 44);
VARNOK_AT(reg_34, 46);
VARNOK_AT(reg_35, 50);
VARNOK_AT(reg_36, 54);
VARNOK_AT(reg_37, 58);
VARNOK_AT(reg_39, 62);
VARNOK_AT(reg_40, 64);
VARNOK_AT(reg_41, 66);
VARNOK_AT(reg_42, 68);
VARNOK_AT(reg_43, 70);
VARNOK_AT(reg_44, 72);
VARNOK_AT(reg_45, 74);
VARNOK_AT(reg_46, 76);
VARNOK_AT(mains_l1_n, 78);
VARNOK_AT(mains_l2_n, 80);
VARNOK_AT(mains_l3_n, 82);
VARNOK_AT(mains_l1_l2, 84);
VARNOK_AT(mains_l2_l3, 86);
VARNOK_AT(mains_l3_l1, 88);
VARNOK_AT(mains_freq, 90);
VARNOK_AT(battery_voltage, 92);
VARNOK_AT(dplus, 96);
VARNOK_AT(oil_presure, 100);
VARNOK_AT(engine_temp, 104);
VARNOK_AT(bin_inputs, 106);
VARNOK_AT(bin_outputs, 108);
VARNOK_AT(iom_bin_inp, 110);
VARNOK_AT(reg_79, 112);
VARNOK_AT(breaker_state, 114);
VARNOK_AT(run_hours, 116);
VARNOK_AT(maintainance, 120);
VARNOK_AT(num_starts, 122);
VARNOK_AT(genset_kwh, 124);
VARNOK_AT(genset_kvarh, 128);
VARNOK_AT(num_estops, 132);
VARNOK_AT(shutdowns, 136);
VARNOK_AT(controllerMode, 140);
VARNOK_AT(alarm_count, 142);
VARNOK_AT(alarm_list, 143);
VARNOK_AT(update_time, 908);
#undef VARNOK_AT
// 908 + 7 = 915. This also catches a member appended after update_time, which the offset checks
// would not notice.
static_assert(sizeof(Varnok_Data_t) == 915, "the record is 915 bytes");
static_assert(sizeof(float) == 4, "floats are IEEE-754 single precision");
