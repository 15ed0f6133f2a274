#pragma once

#include <chrono>

#include <ctime>
#include <optional>
#include <string>

namespace monitor {

// Wall-clock texts, formatted once per second however many rounds ask.
class TimeText {
public:
    // "2026-12-15 11:35:07", local time: what people on site read.
    const std::string& local();
    // "2026-12-15T10:35:07Z", UTC: what is stored, unambiguous across zones
    // and clock changes.
    const std::string& utc();

    // UTC text of any moment, e.g. a retention cut-off.
    static std::string utc_at(std::time_t when);
    static std::string local_at(std::time_t when);
    // The moment a UTC text names; nothing for any other text.
    static std::optional<std::time_t> parse_utc(const std::string& text);

private:
    std::time_t local_second_ = -1;
    std::time_t utc_second_ = -1;
    std::string local_;
    std::string utc_;
};

// An interval as people read it in a message: "10 s", "0.9 s" (tenths, cut).
std::string seconds_text(std::chrono::milliseconds ms);

}  // namespace monitor
