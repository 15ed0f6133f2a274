#pragma once

#include <array>
#include <boost/date_time/posix_time/ptime.hpp>

#include "host/host_api.h"

// Compact time stamp stored in records: year as 16-bit little-endian, then
// month (1-12), day, hour, minute, second.
using ttime = std::array<unsigned char, 7>;

HOST_API ttime get_ttime(boost::posix_time::ptime t);
