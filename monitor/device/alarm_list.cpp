#include "monitor/device/alarm_list.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "monitor/base/utf8_text.h"

namespace monitor {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The one offset from `from` on where `holds` is true; kNone when there is
// none or more than one (then the checks do not tell a place).
template <typename Holds>
std::size_t only_offset(std::size_t from, std::size_t length, const Holds& holds) {
    std::size_t found = kNone;
    for (std::size_t at = from; at < length; ++at) {
        if (!holds(at)) continue;
        if (found != kNone) return kNone;
        found = at;
    }
    return found;
}

}  // namespace

AlarmListLayout learn_alarm_list(std::size_t length, const CheckRun& run) {
    const std::string zero(length, '\0');
    const std::size_t base = run(zero).size();
    AlarmListLayout layout;
    layout.count_at = only_offset(0, length, [&](std::size_t at) {
        std::string record = zero;
        record[at] = 1;
        return run(record).size() == base + 1;
    });
    if (layout.count_at == kNone) return {};
    // Whether, with `count` entries in use, the check of the last one is true.
    const auto last_active = [&](std::string record, std::size_t count) {
        record[layout.count_at] = static_cast<char>(count);
        const std::vector<bool> checks = run(record);
        return checks.size() == base + count && checks.back();
    };
    // Markers are printable: a record filled with one makes every entry start with it.
    for (unsigned c = 0x21; c < 0x7f && layout.marker == 0; ++c) {
        if (last_active(std::string(length, static_cast<char>(c)), 1))
            layout.marker = static_cast<unsigned char>(c);
    }
    if (layout.marker == 0) return {};
    const auto entry_start = [&](std::size_t from, std::size_t count) {
        return only_offset(from, length, [&](std::size_t at) {
            if (at == layout.count_at) return false;
            std::string record = zero;
            record[at] = static_cast<char>(layout.marker);
            return last_active(record, count);
        });
    };
    layout.first = entry_start(0, 1);
    if (layout.first == kNone) return {};
    const std::size_t second = entry_start(layout.first + 1, 2);
    if (second == kNone) return {};
    layout.stride = second - layout.first;
    // The most entries it checks, never more than the record holds.
    std::string full = zero;
    full[layout.count_at] = static_cast<char>(0xff);
    layout.slots = std::min(run(full).size() - base, (length - layout.first) / layout.stride);
    return layout;
}

std::vector<AlarmEntry> read_alarm_list(const AlarmListLayout& layout, const Record& record) {
    std::vector<AlarmEntry> out;
    if (!layout.known() || record.size() <= layout.count_at ||
        record.size() < layout.first + layout.slots * layout.stride)
        return out;
    const std::size_t count = std::min<std::size_t>(record[layout.count_at], layout.slots);
    for (std::size_t i = 0; i < count; ++i) {
        const char* entry = reinterpret_cast<const char*>(record.data()) + layout.first + i * layout.stride;
        const std::string_view text(entry, strnlen(entry, layout.stride));
        out.push_back({utf8_text(text),
                       !text.empty() && static_cast<unsigned char>(text.front()) == layout.marker});
    }
    return out;
}

}  // namespace monitor
