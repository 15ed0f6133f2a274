#pragma once

#include <string_view>

#include "drivers/varnok/register_map.h"
#include "simulator/register_image.h"

// The inverse of the driver's decode_field: writes the register(s) that make
// the driver decode `value` (engineering units) into the row's field. Throws
// std::out_of_range when the value does not fit the registers.
void encode_field(const RegisterField& field, double value, RegisterImage& image);

// Writes an alarm-list text into entry n: character 2k in the low byte and
// 2k+1 in the high byte of the entry's register k, zero-padded, as the
// controller packs it. Throws std::length_error above 50 bytes.
void pack_alarm_text(std::string_view text, unsigned entry, RegisterImage& image);

// The row whose record field is `name`, or nullptr.
const RegisterField* find_field_name(std::string_view name);
