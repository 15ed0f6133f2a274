/*
 * Decides whether a broker message is a whole, new record. parse_record_topic() yields the site
 * and data id, parse_record_message() checks the payload against that data id, and
 * SeriesFilter::offer() compares the sequence number with the highest seen for the pair. The
 * parsers report malformed input by returning nothing and setting `why`, so one bad message need
 * not end the caller's session.
 */
#include "tools/varnok-inspect/fleet_message.h"

#include <cstring>

#include "drivers/varnok/varnok_data.h"
#include "monitor/upstream/record_header.h"
#include "tools/varnok-inspect/record_text.h"

namespace {

using upstream_wire::kRecordHeaderSize;
using upstream_wire::kReplayedFlag;

// Shows the low eight bits as two digits, so 10 becomes 0x0a.
std::string hex_byte(unsigned value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return std::string("0x") + kDigits[(value >> 4) & 0xFU] + kDigits[value & 0xFU];
}

// Put together byte by byte, so neither alignment nor the host's byte order matters: 01 02 00 00
// gives 513. The casts come before the shifts because a top byte of 128 or more would not fit a
// signed int.
std::uint32_t u32_le(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Decimal digits only, at most 4294967295.
std::optional<std::uint32_t> data_id_level(std::string_view text) {
    // Ten digits are at most 9999999999, which 64 bits hold easily, so the sum cannot wrap before
    // the range test below. Leading zeros pass: "007" is 7.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// A slash would split the level in two, and + and # are MQTT wildcards. The "+" that stands for
// any site fails this test as well.
bool valid_topic_level(std::string_view level) {
    return !level.empty() && level.find_first_of("/+#") == std::string_view::npos;
}

std::string record_filter(const std::string& prefix, const std::string& site) {
    return prefix + "/" + site + "/+/record";
}

std::optional<RecordTopic> parse_record_topic(std::string_view topic, const std::string& prefix,
                                              const std::string& site, std::string& why) {
    std::vector<std::string_view> levels;
    for (std::size_t at = 0;;) {
        const std::size_t slash = topic.find('/', at);
        levels.push_back(topic.substr(at, slash == std::string_view::npos ? slash : slash - at));
        // A fifth level already rules the topic out, so the rest of a long one is not split.
        if (slash == std::string_view::npos || levels.size() > 4) break;
        at = slash + 1;
    }
    // The count is tested first, which makes the indexing valid. The prefix is compared with a
    // single level, so one containing a slash would match nothing.
    if (levels.size() != 4 || levels[0] != prefix || levels[3] != "record" ||
        (site != "+" && levels[1] != site)) {
        why = "not a " + record_filter(prefix, site) + " topic";
        return std::nullopt;
    }
    if (levels[1].empty() || levels[1].size() > kMaxSiteBytes) {
        why = "a site of " + std::to_string(levels[1].size()) + " bytes, not 1 to " +
              std::to_string(kMaxSiteBytes);
        return std::nullopt;
    }
    const std::optional<std::uint32_t> data_id = data_id_level(levels[2]);
    if (!data_id) {
        why = "the data id level is not a number from 0 to 4294967295";
        return std::nullopt;
    }
    // The levels are views into the caller's topic, so the site is copied to outlive it.
    return RecordTopic{std::string(levels[1]), *data_id};
}

std::optional<RecordMessage> parse_record_message(const void* payload, std::size_t size,
                                                  std::uint32_t topic_data_id, std::string& why) {
    constexpr std::size_t kRecordSize = sizeof(Varnok_Data_t);
    // The exact size is settled before any byte is read; the header and data id reads below rely
    // on it.
    if (payload == nullptr || size != kRecordHeaderSize + kRecordSize) {
        why = std::to_string(payload == nullptr ? 0 : size) +
              " bytes, not an 8-byte header and a " + std::to_string(kRecordSize) + "-byte record";
        return std::nullopt;
    }
    const auto* bytes = static_cast<const unsigned char*>(payload);
    const upstream_wire::RecordHeader header = upstream_wire::read_record_header(bytes);
    const std::uint32_t record_data_id = u32_le(bytes + kRecordHeaderSize);
    // The first check that fails supplies the reason, and only the last branch, reached when all
    // have passed, returns a record.
    if (header.type != kGensetRecordType) {
        why = "record type " + std::to_string(header.type) + ", not " +
              std::to_string(kGensetRecordType);
    } else if ((header.flags & ~kReplayedFlag) != 0) {
        why = "header flags " + hex_byte(header.flags) + ": bits other than the replay bit";
    } else if (header.reserved != 0) {
        why = "reserved header byte " + hex_byte(header.reserved) + ", not 0";
    } else if (header.seq == 0) {
        why = "sequence number 0 (they count from 1)";
    } else if (record_data_id != topic_data_id) {
        why = "the record's data id " + std::to_string(record_data_id) + " is not the topic's " +
              std::to_string(topic_data_id);
    } else {
        // Copies the record without its header, so the result does not depend on the payload
        // buffer staying alive.
        return RecordMessage{header.seq, (header.flags & kReplayedFlag) != 0,
                             std::vector<unsigned char>(bytes + kRecordHeaderSize, bytes + size)};
    }
    return std::nullopt;
}

// Sequence numbers 5, 7, 6, 7 for one site and data id give Fresh, Fresh, Duplicate, Duplicate:
// gaps are accepted, while a late lower number is dropped like a repeat.
SeriesFilter::Verdict SeriesFilter::offer(const std::string& site, std::uint32_t data_id,
                                          std::uint32_t seq) {
    auto key = std::make_pair(site, data_id);
    const auto found = highest_.find(key);
    if (found == highest_.end()) {
        // The limit stops new series only; those already known were found above and go on as
        // before.
        if (highest_.size() >= kMaxSeries) return Verdict::TooManySeries;
        highest_.emplace(std::move(key), seq);
        return Verdict::Fresh;
    }
    if (seq <= found->second) return Verdict::Duplicate;
    found->second = seq;
    return Verdict::Fresh;
}

std::string shown_topic(std::string_view topic) {
    constexpr std::size_t kShown = 200;
    // The cut counts bytes of the raw topic, before ascii_text() turns them into printable text.
    if (topic.size() <= kShown) return ascii_text(topic);
    return ascii_text(topic.substr(0, kShown)) + "...";
}
