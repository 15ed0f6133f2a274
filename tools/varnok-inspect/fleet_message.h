#pragma once

// A broker's record messages as the centre sees them, before anything is
// shown: the topic PREFIX/SITE/DATA_ID/record, the 8-byte header and the
// record (the host's wire format, monitor/upstream/record_header.h, read
// here through the same header), and the duplicates by sequence number.
// Everything here is untrusted input: each step either accepts or says why
// not, in one line, and keeps bounded state. No MQTT library here.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one record type shown: the genset record (Varnok_Data_t).
inline constexpr unsigned kGensetRecordType = 5076;
// A site's topic level longer than this is refused (it would be kept, per
// site and data id, for the duplicates).
inline constexpr std::size_t kMaxSiteBytes = 200;
// Site and data id pairs remembered for the duplicates; a message of a new
// pair beyond them is refused.
inline constexpr std::size_t kMaxSeries = 65536;

// Topic levels: a prefix or a site must be non-empty and free of '/', '+'
// and '#' (a site filter may also be "+": every site).
bool valid_topic_level(std::string_view level);

// The subscription: PREFIX/SITE/+/record.
std::string record_filter(const std::string& prefix, const std::string& site);

struct RecordTopic {
    std::string site;
    std::uint32_t data_id;
};

// PREFIX/SITE/DATA_ID/record with the subscribed prefix, and the subscribed
// site unless it is "+"; DATA_ID decimal, 0 to 4294967295. Anything else
// leaves `why` set.
std::optional<RecordTopic> parse_record_topic(std::string_view topic, const std::string& prefix,
                                              const std::string& site, std::string& why);

struct RecordMessage {
    std::uint32_t seq;
    bool replayed;
    std::vector<unsigned char> record;  // exactly sizeof(Varnok_Data_t) bytes
};

// The header and a whole genset record of the topic's data id: the length
// exactly 8 + 915, type 5076, no flag but the replay bit, the reserved byte
// 0, a sequence number from 1, the record's data id the topic's.
std::optional<RecordMessage> parse_record_message(const void* payload, std::size_t size,
                                                  std::uint32_t topic_data_id, std::string& why);

// The highest sequence number shown per site and data id.
class SeriesFilter {
public:
    enum class Verdict { Fresh, Duplicate, TooManySeries };
    // Fresh (and remembered as the highest) when seq is above the highest
    // of its site and data id so far.
    Verdict offer(const std::string& site, std::uint32_t data_id, std::uint32_t seq);
    std::size_t series() const { return highest_.size(); }

private:
    std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> highest_;
};

// The topic for a message on standard error: printable ASCII (anything else
// as \xNN), cut after 200 bytes.
std::string shown_topic(std::string_view topic);
