#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "drivers/varnok/varnok_data.h"

// Records are compared up to the time stamp, which each round renews.
inline constexpr std::size_t kUpdateTime = offsetof(Varnok_Data_t, update_time);

// The record the driver must build from a scenario's start state, as
// literal bytes: tests/e2e/records/NAME.hex for the scenario NAME.json (every
// bundled scenario has one), one field a line, made once and checked by hand
// (records/README.md), never computed through the driver's own decoding, so
// a decoding change shows up as a difference. data_id and update_time stay
// zero. Throws when the scenario has no such file or the file is malformed.
std::vector<unsigned char> expected_record(const std::string& scenario_file);

// The round numbers varnok-sim --stamp-rounds left in a record, read through
// the driver's table (see simulator/round_stamp.h): all equal unless the
// record mixes the replies of two polls.
std::vector<unsigned> round_stamps(const std::vector<unsigned char>& record);
