#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "drivers/varnok/varnok_data.h"

// Records are compared up to the time stamp, which each round renews.
inline constexpr std::size_t kUpdateTime = offsetof(Varnok_Data_t, update_time);

// The record the driver must build from a scenario's start state: the
// simulator's register image for the scenario, decoded row by row through
// the driver's table, alarm texts included. data_id and update_time stay zero.
std::vector<unsigned char> expected_record(const std::string& scenario_file);

// The round numbers varnok-sim --stamp-rounds left in a record, read through
// the driver's table (see simulator/round_stamp.h): all equal unless the
// record mixes the replies of two polls.
std::vector<unsigned> round_stamps(const std::vector<unsigned char>& record);
