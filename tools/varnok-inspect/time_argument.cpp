/*
 * Turns a time written as text into a time_t, or into nothing if the text does not fit. A leading
 * minus selects the relative form; other text goes to iso, which splits off the zone, checks the
 * shape, and only then lets strptime and timegm compute the moment. The machine's local time zone
 * plays no part.
 */
#include "tools/varnok-inspect/time_argument.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace {

bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

std::optional<std::time_t> relative(std::string_view text, std::time_t now) {
    // The shortest form is a minus, one digit and a unit. At most nine digits pass, so stoll
    // cannot overflow. "-90m" gives now - 90 * 60, which is 5400 seconds back.
    if (text.size() < 3 || text.size() > 11 || text.front() != '-') return std::nullopt;
    const std::string_view count = text.substr(1, text.size() - 2);
    if (!digits(count)) return std::nullopt;
    std::time_t unit = 0;
    switch (text.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return std::nullopt;
    }
    return now - static_cast<std::time_t>(std::stoll(std::string(count))) * unit;
}

// "", "Z", "+HH:MM", "+HHMM" or "+HH" (or with a minus): seconds east of UTC.
std::optional<long> offset_seconds(std::string_view zone) {
    if (zone.empty() || zone == "Z") return 0;
    if (zone.front() != '+' && zone.front() != '-') return std::nullopt;
    std::string hhmm(zone.substr(1));
    // The accepted forms are reduced to four digits: "02:00" and "02" both become "0200". With
    // "-05:30" the result is -(18000 + 1800) = -19800.
    if (hhmm.size() == 5 && hhmm[2] == ':') hhmm.erase(2, 1);
    if (hhmm.size() == 2) hhmm += "00";
    if (hhmm.size() != 4 || !digits(hhmm)) return std::nullopt;
    const long hours = std::stol(hhmm.substr(0, 2));
    const long minutes = std::stol(hhmm.substr(2));
    if (hours > 23 || minutes > 59) return std::nullopt;
    return (zone.front() == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
}

// The shape "dddd-dd-dd" then "Thh:mm" or "Thh:mm:ss" (T or a space), each
// field all digits: strptime alone would take "2026-1-5" or " 2026".
bool iso_shape(std::string_view s) {
    const auto two = [&](std::size_t at) { return at + 2 <= s.size() && digits(s.substr(at, 2)); };
    // The length test must come first, since s[4] and s[7] are read without a check of their own.
    if (s.size() < 10 || !digits(s.substr(0, 4)) || s[4] != '-' || !two(5) || s[7] != '-' ||
        !two(8))
        return false;
    if (s.size() == 10) return true;
    if ((s[10] != 'T' && s[10] != ' ') || !two(11) || s.size() < 16 || s[13] != ':' || !two(14))
        return false;
    return s.size() == 16 || (s[16] == ':' && two(17) && s.size() == 19);
}

std::optional<std::time_t> iso(const std::string& text) {
    // The date and time, then the zone.
    std::size_t zone_at = text.size();
    if (text.size() > 10) {
        // The search starts past the date, whose own hyphens would otherwise be taken for a sign.
        // A zone directly after a bare date is therefore not split off, and iso_shape refuses the
        // text.
        const std::size_t sign = text.find_first_of("Z+-", 11);
        if (sign != std::string::npos) zone_at = sign;
    }
    std::string when = text.substr(0, zone_at);
    const std::optional<long> offset = offset_seconds(std::string_view(text).substr(zone_at));
    if (!offset || !iso_shape(when)) return std::nullopt;
    if (when.size() > 10) when[10] = 'T';
    static const char* const kForms[] = {"%Y-%m-%d", "%Y-%m-%dT%H:%M", "%Y-%m-%dT%H:%M:%S"};
    const char* form = when.size() == 10 ? kForms[0] : when.size() == 16 ? kForms[1] : kForms[2];
    std::tm parts{};
    const char* end = strptime(when.c_str(), form, &parts);
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm normalizes its argument in place, so the fields as read are copied first for the
    // comparison below.
    const std::tm asked = parts;
    const std::time_t moment = timegm(&parts);
    // timegm moves 31 February to March, second 60 to the next minute:
    // neither names a moment as written.
    if (parts.tm_mday != asked.tm_mday || parts.tm_mon != asked.tm_mon ||
        parts.tm_min != asked.tm_min)
        return std::nullopt;
    // An offset east of UTC is ahead of it, so it is subtracted: 12:35:07+02:00 is 10:35:07 UTC.
    return moment - *offset;
}

}  // namespace

std::optional<std::time_t> parse_time_argument(const std::string& text, std::time_t now) {
    if (!text.empty() && text.front() == '-') return relative(text, now);
    return iso(text);
}
