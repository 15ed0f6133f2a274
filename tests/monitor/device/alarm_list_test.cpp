// The alarm list's place in a record, learned from nothing but the checks a
// device makes on records it is given, and the entries read from it.
#include "monitor/device/alarm_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

namespace monitor {
namespace {

struct FakeList {
    const char* name;
    std::size_t length, count_at, first, stride, slots;
    unsigned char marker;
};

void PrintTo(const FakeList& list, std::ostream* out) { *out << list.name; }

// A device that checks its fixed signals (two, whatever the record holds),
// then one check per entry in use: the entry starts with the marker.
CheckRun device_with(const FakeList& list) {
    return [list](const std::string& record) {
        std::vector<bool> checks{record[0] != 0, false};
        const std::size_t count =
            std::min<std::size_t>(static_cast<unsigned char>(record[list.count_at]), list.slots);
        for (std::size_t i = 0; i < count; ++i)
            checks.push_back(static_cast<unsigned char>(record[list.first + i * list.stride]) ==
                             list.marker);
        return checks;
    };
}

class LearnedLayout : public testing::TestWithParam<FakeList> {};

TEST_P(LearnedLayout, IsTheDevicesOwn) {
    const FakeList& list = GetParam();
    const AlarmListLayout layout = learn_alarm_list(list.length, device_with(list));
    ASSERT_TRUE(layout.known());
    EXPECT_EQ(layout.count_at, list.count_at);
    EXPECT_EQ(layout.first, list.first);
    EXPECT_EQ(layout.stride, list.stride);
    EXPECT_EQ(layout.slots, list.slots);
    EXPECT_EQ(layout.marker, list.marker);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, LearnedLayout,
    testing::Values(
        // The count right before the list, as most controllers store it.
        FakeList{"CountBeforeTheList", 200, 10, 11, 20, 5, '!'},
        // The count after the list, the first entry at the record's start.
        FakeList{"CountAfterTheList", 64, 60, 0, 12, 5, '*'},
        // Entries of the driver's odd size, the last one ending the record.
        FakeList{"OddEntriesEndingTheRecord", 50, 1, 2, 3, 16, '#'}),
    [](const testing::TestParamInfo<FakeList>& p) { return std::string(p.param.name); });

TEST(AlarmList, IsUnknownForADeviceWithoutOne) {
    const CheckRun fixed_checks = [](const std::string& record) {
        return std::vector<bool>{record[3] == '!', false};
    };
    EXPECT_FALSE(learn_alarm_list(100, fixed_checks).known());
    // Checks that count entries but never mark one active tell no place.
    const CheckRun never_active = [](const std::string& record) {
        return std::vector<bool>(static_cast<unsigned char>(record[5]) % 4, false);
    };
    EXPECT_FALSE(learn_alarm_list(100, never_active).known());
}

TEST(AlarmList, ReadsTheEntriesInUseAsText) {
    const AlarmListLayout layout{0, 1, 6, 3, '!'};
    Record record(1 + 3 * 6, 0);
    const auto put = [&](std::size_t entry, const std::string& bytes) {
        std::memcpy(record.data() + 1 + entry * 6, bytes.data(), bytes.size());
    };
    put(0, "!SD 1");
    put(1, "BOC\xff");  // a byte that is no UTF-8
    put(2, "Wrn 45");   // fills its entry: no zero byte ends it
    record[0] = 2;
    std::vector<AlarmEntry> entries = read_alarm_list(layout, record);
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].text, "!SD 1");
    EXPECT_TRUE(entries[0].active);
    EXPECT_EQ(entries[1].text, "BOC\xEF\xBF\xBD");
    EXPECT_FALSE(entries[1].active);

    record[0] = static_cast<unsigned char>(200);  // a count past the slots reads every slot
    entries = read_alarm_list(layout, record);
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[2].text, "Wrn 45");

    EXPECT_TRUE(read_alarm_list(layout, Record(10, 1)).empty()) << "a record too short for it";
    EXPECT_TRUE(read_alarm_list(AlarmListLayout{}, record).empty()) << "no layout known";
}

}  // namespace
}  // namespace monitor
