#include "monitor/line/byte_stream.h"

namespace monitor {

std::string format_text(const SerialFormat& format) {
    const char* framing = format.setting == 2 ? "8E1" : format.setting == 3 ? "8O1" : "8N1";
    return std::to_string(format.baud) + " " + framing;
}

std::chrono::microseconds character_time(const SerialFormat& format) {
    const unsigned bits = format.setting == 1 ? 10U : 11U;
    return std::chrono::microseconds(1000000ULL * bits / format.baud);
}

}  // namespace monitor
