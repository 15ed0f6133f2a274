#pragma once

#include <string_view>

#include "drivers/varnok/register_map.h"
#include "simulator/register_image.h"

// --stamp-rounds: when a round starts, its number (modulo 65536) goes into
// one register of each block of the round that carries data, so a record put
// together from the replies of two polls shows it. The alarm text register is
// past the end of any text up to 48 bytes: the alarm classes read the same.
inline constexpr std::string_view kStampedFields[] = {"reg_26", "maintainance"};
inline constexpr unsigned kStampedAlarmEntry = 0;
inline constexpr unsigned kStampedAlarmRegister = kAlarmBlockRegisters - 1;

void stamp_round(RegisterImage& image, unsigned round);
