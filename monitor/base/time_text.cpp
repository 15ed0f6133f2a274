/*
 * Turns moments into fixed-layout local or UTC text and reads the UTC form back; the current-time
 * getters keep their last text and rebuild it only when the second changes.
 */
#include "monitor/base/time_text.h"

namespace monitor {
namespace {

std::string format(const std::tm& parts, const char* pattern) {
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, pattern, &parts);
    return std::string(text, n);
}

}  // namespace

const std::string& TimeText::local() {
    const std::time_t now = std::time(nullptr);
    // Tested for inequality, so a clock set back also refreshes the text; a reference returned
    // earlier then shows the new text.
    if (now != local_second_) {
        local_ = local_at(now);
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

std::string TimeText::local_at(std::time_t when) {
    std::tm parts{};
    localtime_r(&when, &parts);
    return format(parts, "%Y-%m-%d %H:%M:%S");
}

std::optional<std::time_t> TimeText::parse_utc(const std::string& text) {
    std::tm parts{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    // strptime is content with a matching start, so the end check is what refuses trailing
    // characters.
    if (end == nullptr || *end != '\0') return std::nullopt;
    return timegm(&parts);
}

std::string TimeText::utc_at(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    return format(parts, "%Y-%m-%dT%H:%M:%SZ");
}

std::string seconds_text(std::chrono::milliseconds ms) {
    // 1250 ms is 12 tenths, "1.2 s"; 10000 ms is 100 tenths, whose zero remainder drops the
    // fraction: "10 s".
    const auto tenths = ms.count() / 100;
    return std::to_string(tenths / 10) +
           (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

}  // namespace monitor
