/*
 * Gives the current time as local or UTC text and reformats it only when the second has changed
 * since the last call. local() and utc() each keep their own string and second. Both return a
 * reference to that string, which a call in a later second overwrites.
 */
#include "refhost/time_text.h"

namespace refhost {
namespace {

std::string format(const std::tm& parts, const char* pattern) {
    char text[32];
    // strftime returns 0 when the text does not fit, which gives an empty string; the patterns
    // used here need 20 characters at most for a four-digit year.
    const std::size_t n = std::strftime(text, sizeof text, pattern, &parts);
    return std::string(text, n);
}

}  // namespace

const std::string& TimeText::local() {
    const std::time_t now = std::time(nullptr);
    if (now != local_second_) {
        std::tm parts{};
        localtime_r(&now, &parts);
        local_ = format(parts, "%Y-%m-%d %H:%M:%S");
        local_second_ = now;
    }
    return local_;
}

const std::string& TimeText::utc() {
    const std::time_t now = std::time(nullptr);
    if (now != utc_second_) {
        utc_ = utc_at(now);
        utc_second_ = now;
    }
    return utc_;
}

std::string TimeText::utc_at(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    return format(parts, "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace refhost
