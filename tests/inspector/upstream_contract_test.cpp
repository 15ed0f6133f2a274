// The contract between the host and the centre: a record message made by
// the host's encoder (monitor/upstream/upstream_message.h) is read by the
// inspector's parser (tools/varnok-inspect/fleet_message.h) field for
// field, the record byte for byte. Both include one definition of the
// header (monitor/upstream/record_header.h); this checks that they also use
// it alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "drivers/varnok/varnok_data.h"
#include "monitor/upstream/record_header.h"
#include "monitor/upstream/upstream_message.h"
#include "tests/inspector/inspector_rig.h"
#include "tools/varnok-inspect/fleet_message.h"

namespace {

using namespace inspector_test;

constexpr std::uint32_t kDataId = 4242;

// A whole genset record of the data id, every other byte a pattern of its
// place: a byte moved or lost shows.
Record patterned_record() {
    Record record(sizeof(Varnok_Data_t));
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<unsigned char>((i * 7 + 3) & 0xFFU);
    set_data_id(record, kDataId);
    return record;
}

struct ContractCase {
    const char* name;
    std::uint32_t seq;
    bool replayed;
};

const ContractCase kCases[] = {
    {"First", 1, false},           {"FirstReplayed", 1, true},
    {"Middle", 0x12345678, false}, {"MiddleReplayed", 0x12345678, true},
    {"Last", 0xFFFFFFFF, false},   {"LastReplayed", 0xFFFFFFFF, true},
};

// Named in test lists and failures by its name.
void PrintTo(const ContractCase& c, std::ostream* out) {
    *out << c.name;
}

class UpstreamContract : public testing::TestWithParam<ContractCase> {};

TEST_P(UpstreamContract, TheHostsMessageIsReadAsItWasWritten) {
    const ContractCase& c = GetParam();
    const Record record = patterned_record();
    const std::string payload =
        monitor::record_payload(c.seq, static_cast<int>(kGensetRecordType), c.replayed, record);
    ASSERT_EQ(payload.size(), upstream_wire::kRecordHeaderSize + sizeof(Varnok_Data_t));

    std::string why;
    const std::optional<RecordMessage> message =
        parse_record_message(payload.data(), payload.size(), kDataId, why);
    ASSERT_TRUE(message) << why;
    EXPECT_EQ(message->seq, c.seq);
    EXPECT_EQ(message->replayed, c.replayed);
    EXPECT_EQ(message->record, record);

    // The fields the parser checks and does not return: the type it
    // accepts, no flag but the replay bit, the reserved byte 0.
    const upstream_wire::RecordHeader header =
        upstream_wire::read_record_header(reinterpret_cast<const unsigned char*>(payload.data()));
    EXPECT_EQ(header.seq, c.seq);
    EXPECT_EQ(header.type, kGensetRecordType);
    EXPECT_EQ(header.flags, c.replayed ? upstream_wire::kReplayedFlag : 0U);
    EXPECT_EQ(header.reserved, 0U);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpstreamContract, testing::ValuesIn(kCases), CaseName());

// The host sends whatever type its device gives; the inspector shows the
// genset record only and says why it skips another.
TEST(UpstreamContractType, AnotherRecordTypeIsRefusedByName) {
    const std::string payload = monitor::record_payload(7, 5077, false, patterned_record());
    std::string why;
    EXPECT_FALSE(parse_record_message(payload.data(), payload.size(), kDataId, why));
    EXPECT_NE(why.find("record type 5077, not 5076"), std::string::npos) << why;
}

}  // namespace
