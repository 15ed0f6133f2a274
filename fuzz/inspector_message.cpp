// What the inspector takes from a broker (--subscribe): a message's topic
// and payload, read as the centre reads them (topic, header, record, the
// duplicate filter), then shown as its JSON and CSV outputs show it.
// Each refusal is one line; each acceptance keeps the wire format's
// promises; what is shown keeps the renderings' (record_rendering.h).
//
// Input: the first byte picks the subscribed site (even: "plant-7", odd:
// "+", every site); the topic runs to the first newline, the payload is
// the rest.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "drivers/varnok/varnok_data.h"
#include "fuzz/record_rendering.h"
#include "fuzz/require.h"
#include "monitor/upstream/record_header.h"
#include "tools/varnok-inspect/fleet_message.h"

namespace {

const std::string kPrefix = "smd";

bool one_line(const std::string& why) {
    return !why.empty() && why.find('\n') == std::string::npos;
}

// A broker never delivers a topic name with a wildcard, so the site is only
// held to what the inspector keeps of it: 1 to 200 bytes, no level separator.
void check_topic(std::string_view topic, const std::string& site_filter, const RecordTopic& t) {
    require(!t.site.empty() && t.site.size() <= kMaxSiteBytes &&
                t.site.find('/') == std::string::npos,
            "the site is one level of at most 200 bytes");
    require(site_filter == "+" || t.site == site_filter, "the subscribed site only");
    const std::string head = kPrefix + "/" + t.site + "/";
    const std::string tail = "/record";
    require(topic.size() > head.size() + tail.size() && topic.substr(0, head.size()) == head &&
                topic.substr(topic.size() - tail.size()) == tail,
            "the topic is PREFIX/SITE/DATA_ID/record");
    const std::string_view digits =
        topic.substr(head.size(), topic.size() - head.size() - tail.size());
    require(digits.size() <= 10 &&
                digits.find_first_not_of("0123456789") == std::string_view::npos &&
                std::stoull(std::string(digits)) == t.data_id,
            "the data id is the level's decimal number");
}

void check_message(const unsigned char* payload, std::size_t size, std::uint32_t data_id,
                   const RecordMessage& m) {
    require(size == upstream_wire::kRecordHeaderSize + sizeof(Varnok_Data_t),
            "a header and one whole record");
    const upstream_wire::RecordHeader header = upstream_wire::read_record_header(payload);
    require(header.type == kGensetRecordType && header.reserved == 0, "a genset record's header");
    require(m.seq == header.seq && m.seq >= 1, "numbered from 1");
    require(m.replayed == ((payload[6] & 1U) != 0), "the replay bit");
    require(m.record.size() == sizeof(Varnok_Data_t) &&
                std::equal(m.record.begin(), m.record.end(),
                           payload + upstream_wire::kRecordHeaderSize),
            "the record as sent");
    std::uint32_t record_id = 0;
    std::memcpy(&record_id, m.record.data() + offsetof(Varnok_Data_t, data_id), sizeof record_id);
    require(record_id == data_id, "the record's data id is the topic's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string site_filter = (data[0] & 1U) != 0 ? "+" : "plant-7";
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t newline = std::min(rest.find('\n'), rest.size());
    const std::string_view topic = rest.substr(0, newline);
    const auto* payload = reinterpret_cast<const unsigned char*>(rest.data()) +
                          std::min(newline + 1, rest.size());
    const std::size_t payload_size = rest.size() - std::min(newline + 1, rest.size());

    const std::string shown = shown_topic(topic);
    require(shown.size() <= 4 * 200 + 3, "a shown topic is cut");
    require(std::all_of(shown.begin(), shown.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }),
            "a shown topic is printable ASCII");

    std::string why;
    const auto t = parse_record_topic(topic, kPrefix, site_filter, why);
    if (!t) {
        require(one_line(why), "a refused topic says why in one line");
        return 0;
    }
    check_topic(topic, site_filter, *t);
    const auto m = parse_record_message(payload, payload_size, t->data_id, why);
    if (!m) {
        require(one_line(why), "a refused payload says why in one line");
        return 0;
    }
    check_message(payload, payload_size, t->data_id, *m);

    SeriesFilter series;
    require(series.offer(t->site, t->data_id, m->seq) == SeriesFilter::Verdict::Fresh,
            "a first message is shown");
    require(series.offer(t->site, t->data_id, m->seq) == SeriesFilter::Verdict::Duplicate,
            "its number again is a duplicate");
    check_record_rendering({1, -1, {}, MessageOrigin{t->site, m->seq, m->replayed}},
                           m->record.data(), (data[0] & 2U) != 0);
    return 0;
}
