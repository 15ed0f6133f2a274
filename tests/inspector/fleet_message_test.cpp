// The broker's record messages before anything is shown: topics, headers
// and duplicates, each wrong input refused with its reason, nothing read
// beyond what was given.
#include "tools/varnok-inspect/fleet_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivers/varnok/varnok_data.h"
#include "tests/inspector/inspector_rig.h"

namespace {

using namespace inspector_test;

// Lays out the 8-byte header low byte first, then the record: seq in bytes 0 to 3, type in 4 and
// 5, flags in 6, reserved in 7. Sequence 0x12345678 becomes 78 56 34 12 and type 5076 (0x13D4)
// becomes D4 13. Nothing is checked here, so the bad cases can ask for a wrong type, flag or
// sequence number.
std::string payload(std::uint32_t seq, unsigned type, unsigned char flags, unsigned char reserved,
                    const Record& record) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((seq >> (8 * i)) & 0xFFU));
    out.push_back(static_cast<char>(type & 0xFFU));
    out.push_back(static_cast<char>((type >> 8) & 0xFFU));
    out.push_back(static_cast<char>(flags));
    out.push_back(static_cast<char>(reserved));
    out.append(record.begin(), record.end());
    return out;
}

TEST(FleetTopic, TheLevelsOfARecordTopic) {
    std::string why;
    const std::optional<RecordTopic> t =
        parse_record_topic("smd/plant-7/4242/record", "smd", "+", why);
    ASSERT_TRUE(t) << why;
    EXPECT_EQ(t->site, "plant-7");
    EXPECT_EQ(t->data_id, 4242U);
    // 2^32 - 1 is the last data id that fits 32 bits; DataIdTooLarge below is one more. Here the
    // subscribed site is spelled out, so the topic's site has to match it and not just the "+".
    const std::optional<RecordTopic> largest =
        parse_record_topic("smd/s/4294967295/record", "smd", "s", why);
    ASSERT_TRUE(largest) << why;
    EXPECT_EQ(largest->data_id, 4294967295U);
}

struct TopicCase {
    const char* name;
    std::string topic;
    std::string site;  // the subscribed one
    const char* why;   // part of the reason
};

// "00000000001" has the value 1 but 11 digits, one more than 4294967295 has, so it is refused for
// its length and not its value. EmptySite and DataIdEmpty have the right number of levels, one of
// them empty, and so get a reason that names that level.
const TopicCase kBadTopics[] = {
    {"OtherPrefix", "other/plant-7/1/record", "+", "not a smd/+/+/record topic"},
    {"OtherSite", "smd/plant-9/1/record", "plant-7", "not a smd/plant-7/+/record topic"},
    {"Signal", "smd/plant-7/1/signal", "+", "not a smd/+/+/record topic"},
    {"TooFewLevels", "smd/plant-7/record", "+", "not a"},
    {"TooManyLevels", "smd/plant-7/1/record/x", "+", "not a"},
    {"ManyLevels", "smd/" + std::string(1000, '/') + "record", "+", "not a"},
    {"Empty", "", "+", "not a"},
    {"EmptySite", "smd//1/record", "+", "a site of 0 bytes"},
    {"LongSite", "smd/" + std::string(201, 's') + "/1/record", "+", "a site of 201 bytes"},
    {"DataIdNotANumber", "smd/plant-7/x1/record", "+", "data id level"},
    {"DataIdSigned", "smd/plant-7/+1/record", "+", "data id level"},
    {"DataIdEmpty", "smd/plant-7//record", "+", "data id level"},
    {"DataIdTooLarge", "smd/plant-7/4294967296/record", "+", "data id level"},
    {"DataIdTooLong", "smd/plant-7/00000000001/record", "+", "data id level"},
};

class FleetBadTopic : public testing::TestWithParam<TopicCase> {};

TEST_P(FleetBadTopic, IsRefusedWithItsReason) {
    std::string why;
    EXPECT_FALSE(parse_record_topic(GetParam().topic, "smd", GetParam().site, why));
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Cases, FleetBadTopic, testing::ValuesIn(kBadTopics), CaseName());

TEST(FleetMessage, HeaderAndRecord) {
    Record record = blank_record(4242);
    record[100] = 0x5A;
    std::string why;
    // The four bytes of the sequence number differ, so a wrong byte order shows.
    const std::string fresh = payload(0x12345678, 5076, 0, 0, record);
    const std::optional<RecordMessage> m =
        parse_record_message(fresh.data(), fresh.size(), 4242, why);
    ASSERT_TRUE(m) << why;
    EXPECT_EQ(m->seq, 0x12345678U);
    EXPECT_FALSE(m->replayed);
    EXPECT_EQ(m->record, record);

    // Bit 0x01 of the flags marks a replayed message; the rest of the header stays that of a valid
    // one.
    const std::string replayed = payload(1, 5076, 0x01, 0, record);
    const std::optional<RecordMessage> r =
        parse_record_message(replayed.data(), replayed.size(), 4242, why);
    ASSERT_TRUE(r) << why;
    EXPECT_TRUE(r->replayed);
}

struct PayloadCase {
    const char* name;
    std::string bytes;
    const char* why;
};

// Builds the cases from one good message of 8 + 915 = 923 bytes for data id 7, the id the test
// passes as the topic's. UnknownFlag sets the known bit 0x01 along with 0x02, so a parser that
// merely tests for the replay bit would let it through.
std::vector<PayloadCase> bad_payloads() {
    const Record record = blank_record(7);
    const std::string good = payload(1, 5076, 0, 0, record);
    return {
        {"Empty", "", "0 bytes, not an 8-byte header and a 915-byte record"},
        {"HeaderOnly", good.substr(0, 8), "8 bytes"},
        {"OneByteShort", good.substr(0, good.size() - 1), "922 bytes"},
        {"OneByteLong", good + "x", "924 bytes"},
        {"RecordWithoutHeader", std::string(record.begin(), record.end()), "915 bytes"},
        {"OtherType", payload(1, 5077, 0, 0, record), "record type 5077, not 5076"},
        {"UnknownFlag", payload(1, 5076, 0x03, 0, record), "header flags 0x03"},
        {"ReservedByte", payload(1, 5076, 0, 0x80, record), "reserved header byte 0x80"},
        {"SequenceZero", payload(0, 5076, 0, 0, record), "sequence number 0"},
        {"OtherDataId", payload(1, 5076, 0, 0, blank_record(8)),
         "the record's data id 8 is not the topic's 7"},
    };
}

class FleetBadPayload : public testing::TestWithParam<PayloadCase> {};

TEST_P(FleetBadPayload, IsRefusedWithItsReason) {
    // A copy of exactly the given size: the sanitizers see any read beyond.
    const std::vector<char> bytes(GetParam().bytes.begin(), GetParam().bytes.end());
    std::string why;
    EXPECT_FALSE(parse_record_message(bytes.data(), bytes.size(), 7, why));
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Cases, FleetBadPayload, testing::ValuesIn(bad_payloads()), CaseName());

// The length given is that of a whole message, so a length check alone would pass; a null pointer
// has to count as 0 bytes and must not be read.
TEST(FleetMessage, NoPayloadAtAll) {
    std::string why;
    EXPECT_FALSE(parse_record_message(nullptr, 923, 7, why));
    EXPECT_NE(why.find("0 bytes"), std::string::npos) << why;
}

// A number is fresh when it is above the highest seen for its site and data id. 3 was not offered
// before, yet counts as a duplicate because 5 already came; 6 is fresh again. The three series at
// the end are plant-7/101, plant-9/101 and plant-7/102.
TEST(FleetSeries, TheHighestPerSiteAndDataIdWins) {
    using V = SeriesFilter::Verdict;
    SeriesFilter f;
    EXPECT_EQ(f.offer("plant-7", 101, 1), V::Fresh);
    EXPECT_EQ(f.offer("plant-7", 101, 1), V::Duplicate);
    EXPECT_EQ(f.offer("plant-9", 101, 1), V::Fresh);  // another site
    EXPECT_EQ(f.offer("plant-7", 102, 1), V::Fresh);  // another data id
    EXPECT_EQ(f.offer("plant-7", 101, 5), V::Fresh);  // a gap is no duplicate
    EXPECT_EQ(f.offer("plant-7", 101, 3), V::Duplicate);
    EXPECT_EQ(f.offer("plant-7", 101, 5), V::Duplicate);
    EXPECT_EQ(f.offer("plant-7", 101, 6), V::Fresh);
    EXPECT_EQ(f.offer("plant-7", 101, 4294967295U), V::Fresh);
    EXPECT_EQ(f.offer("plant-7", 101, 4294967295U), V::Duplicate);
    EXPECT_EQ(f.series(), 3U);
}

TEST(FleetSeries, BoundedInTheSeriesItKeeps) {
    using V = SeriesFilter::Verdict;
    SeriesFilter f;
    // Fills the filter with the ids 0 to kMaxSeries - 1; the next id is the first beyond the
    // bound. ASSERT stops at the first wrong verdict instead of reporting one per id.
    for (std::uint32_t id = 0; id < kMaxSeries; ++id) ASSERT_EQ(f.offer("s", id, 1), V::Fresh);
    EXPECT_EQ(f.offer("s", static_cast<std::uint32_t>(kMaxSeries), 1), V::TooManySeries);
    EXPECT_EQ(f.offer("s", 0, 2), V::Fresh);  // the known ones go on
    EXPECT_EQ(f.offer("s", 0, 2), V::Duplicate);
    EXPECT_EQ(f.series(), kMaxSeries);
}

TEST(FleetTopic, ShownEscapedAndCut) {
    EXPECT_EQ(shown_topic("smd/plant-7/1/record"), "smd/plant-7/1/record");
    // Bytes outside printable ASCII come out as \x and two hex digits, so a terminal escape
    // sequence in a topic is shown as text. The two UTF-8 bytes of one character are escaped one
    // by one.
    EXPECT_EQ(shown_topic("smd/\x1b[2J\xc3\xa9/1/record"), "smd/\\x1b[2J\\xc3\\xa9/1/record");
    // The mark comes on top of the cut: 200 characters kept plus three dots.
    EXPECT_EQ(shown_topic(std::string(500, 'a')), std::string(200, 'a') + "...");
}

TEST(FleetTopic, LevelsAndFilter) {
    EXPECT_TRUE(valid_topic_level("plant-7"));
    // An empty level, the separator and the two MQTT wildcards are refused, a wildcard also inside
    // a level.
    for (const char* bad : {"", "a/b", "+", "#", "a+"}) EXPECT_FALSE(valid_topic_level(bad)) << bad;
    EXPECT_EQ(record_filter("smd", "+"), "smd/+/+/record");
    EXPECT_EQ(record_filter("fleet", "plant-7"), "fleet/plant-7/+/record");
}

}  // namespace
