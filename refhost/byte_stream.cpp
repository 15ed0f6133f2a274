/*
 * Gives the wire time of one character in whole microseconds, rounded down: 1041 at 9600 8N1.
 */
#include "refhost/byte_stream.h"

namespace refhost {

std::chrono::microseconds character_time(const SerialFormat& format) {
    const unsigned bits = format.setting == 1 ? 10U : 11U;
    return std::chrono::microseconds(1000000ULL * bits / format.baud);
}

}  // namespace refhost
