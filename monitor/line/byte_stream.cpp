/*
 * Derives a serial line's timing, in whole microseconds, and its printed form from its speed and
 * framing.
 */
#include "monitor/line/byte_stream.h"

namespace monitor {

std::string format_text(const SerialFormat& format) {
    const char* framing = format.setting == 2 ? "8E1" : format.setting == 3 ? "8O1" : "8N1";
    return std::to_string(format.baud) + " " + framing;
}

std::chrono::microseconds character_time(const SerialFormat& format) {
    const unsigned bits = format.setting == 1 ? 10U : 11U;
    // Needs a baud other than 0. At 9600 8N1: 10000000 / 9600 = 1041 us, rounded down.
    return std::chrono::microseconds(1000000ULL * bits / format.baud);
}

std::chrono::microseconds interframe_silence(const SerialFormat& format) {
    if (format.baud > 19200) return std::chrono::microseconds(1750);
    // Multiplying first keeps the half character: 1041 * 7 / 2 = 3643 us.
    return character_time(format) * 7 / 2;
}

std::chrono::microseconds frame_wire_time(const SerialFormat& format, std::size_t bytes) {
    return character_time(format) * static_cast<std::chrono::microseconds::rep>(bytes) +
           interframe_silence(format);
}

}  // namespace monitor
