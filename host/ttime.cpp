/*
 * Packs a Boost time into the seven-byte stamp, dropping fractions of a second.
 */
#include "host/ttime.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

ttime get_ttime(boost::posix_time::ptime t) {
    ttime out{};
    // Not-a-date-time and the infinities have no calendar fields to read, so they give all zeros.
    if (t.is_special()) return out;
    const auto date = t.date();
    const auto time = t.time_of_day();
    const unsigned year = static_cast<unsigned>(date.year());
    // Low byte first: 2024 is 0x07E8 and is stored as E8 07.
    out[0] = static_cast<unsigned char>(year & 0xFFU);
    out[1] = static_cast<unsigned char>(year >> 8);
    out[2] = static_cast<unsigned char>(date.month().as_number());
    out[3] = static_cast<unsigned char>(date.day());
    out[4] = static_cast<unsigned char>(time.hours());
    out[5] = static_cast<unsigned char>(time.minutes());
    out[6] = static_cast<unsigned char>(time.seconds());
    return out;
}
