#include "monitor/device/alarm_list.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "monitor/base/utf8_text.h"

namespace monitor {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The offset in [from, base's end), `skip` aside, whose byte set to `value`
// in `base` makes `holds` true, found by halving: a record with the bytes of
// the half holding it set holds. Checked alone at the end; kNone when no
// offset holds. Some ten records, not one per byte: learned for every device
// at start.
template <typename Holds>
std::size_t find_offset(const std::string& base, std::size_t from, std::size_t skip, char value,
                        const Holds& holds) {
    const auto set = [&](std::size_t lo, std::size_t hi) {
        std::string record = base;
        for (std::size_t at = lo; at < hi; ++at) {
            if (at != skip) record[at] = value;
        }
        return holds(record);
    };
    std::size_t lo = from;
    std::size_t hi = base.size();
    if (lo >= hi || !set(lo, hi)) return kNone;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (set(lo, mid)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return lo != skip && set(lo, hi) ? lo : kNone;
}

}  // namespace

AlarmListLayout learn_alarm_list(std::size_t length, const CheckRun& run) {
    const std::string zero(length, '\0');
    const std::size_t base = run(zero).size();
    AlarmListLayout layout;
    layout.count_at = find_offset(zero, 0, kNone, 1, [&](const std::string& record) {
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
        return find_offset(zero, from, layout.count_at, static_cast<char>(layout.marker),
                           [&](const std::string& record) { return last_active(record, count); });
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
