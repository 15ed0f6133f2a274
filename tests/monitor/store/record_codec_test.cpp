// History rows as changes: every pair of records round-trips byte for byte,
// a row's kind follows the group rules, and damage costs its group only.
#include "monitor/store/record_codec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/varnok/varnok_data.h"

namespace monitor {
namespace {

using Bytes = std::vector<unsigned char>;

// A record of the device with `count` alarm texts; `base` moves the values.
Bytes record_with(unsigned base, unsigned count, const char* text = "油压低 Low oil pressure") {
    // Starts zero-filled, so bytes that no later step sets, such as the alarm slots past `count`,
    // are equal in two records and a change between them has nothing to carry there.
    Bytes r(sizeof(Varnok_Data_t), 0);
    // Base 1 gives 7, 8, 9 and so on, base 2 gives 14, 15, 16: between two bases every byte before
    // the alarm count differs, one long changed run.
    for (std::size_t i = 0; i < offsetof(Varnok_Data_t, alarm_count); ++i)
        r[i] = static_cast<unsigned char>(base * 7 + i);
    r[offsetof(Varnok_Data_t, alarm_count)] = static_cast<unsigned char>(count);
    // strncpy pads a short text with zeros up to kAlarmTextSize.
    for (unsigned slot = 0; slot < count; ++slot)
        std::strncpy(reinterpret_cast<char*>(&r[offsetof(Varnok_Data_t, alarm_list) +
                                                slot * kAlarmSlotSize]),
                     text, kAlarmTextSize);
    r[offsetof(Varnok_Data_t, update_time) + 6] = static_cast<unsigned char>(base);
    return r;
}

// Works on its own copy, so calls can be nested and the caller's record stays as it was.
Bytes flipped(Bytes r, std::size_t at) {
    r[at] ^= 0x01;
    return r;
}

// The complement differs from the original at every position, which leaves a change no equal byte
// to pass over.
Bytes every_byte_flipped(Bytes r) {
    for (unsigned char& b : r) b = static_cast<unsigned char>(~b);
    return r;
}

// One case: the record a reader already holds, and the one that must come out of it.
struct Pair {
    const char* name;
    Bytes before;
    Bytes after;
};

// The cases run from no difference at all to every byte different; the two count cases fill and
// empty 15 alarm slots, so a long stretch of the record changes in each direction.
std::vector<Pair> pairs() {
    const Bytes steady = record_with(1, 2);
    return {
        {"identical", steady, steady},
        {"one_byte", steady, flipped(steady, offsetof(Varnok_Data_t, rpm))},
        {"first_and_last_byte", steady, flipped(flipped(steady, 0), sizeof(Varnok_Data_t) - 1)},
        {"every_byte", steady, every_byte_flipped(steady)},
        {"values_moved", steady, record_with(2, 2)},
        {"alarm_texts_changed", steady, record_with(1, 2, "冷却液温度高 High coolant temperature")},
        {"count_0_to_15", record_with(1, 0), record_with(1, 15)},
        {"count_15_to_0", record_with(1, 15), record_with(1, 0)},
    };
}

class RecordPairs : public testing::TestWithParam<Pair> {};

TEST_P(RecordPairs, ChangeRoundTripsByteForByte) {
    const Pair& p = GetParam();
    const Bytes change = encode_change(p.before, p.after);
    // apply_change edits the record in place, so it has to start from the same bytes the change
    // was encoded against.
    Bytes read = p.before;
    ASSERT_TRUE(apply_change(read, change.data(), change.size()));
    EXPECT_EQ(read, p.after);
}

// Through the writer's rule and the reader's chain: a whole record where a
// change would not pay, the change otherwise; either reads back the same.
TEST_P(RecordPairs, RowWrittenAfterTheFirstReadsBackThroughTheChain) {
    const Pair& p = GetParam();
    std::int64_t step = -1;
    // With no chain end there is no row to differ from, so the row must be a whole record, step 0.
    const Bytes first = next_row(nullptr, p.before, 100, step);
    ASSERT_EQ(step, 0);
    const ChainEnd end{p.before, 0, 100};
    std::int64_t next_step = -1;
    const Bytes second = next_row(&end, p.after, 105, next_step);
    // A stored row may be as long as the record but not longer, whichever kind the writer picks.
    EXPECT_LT(second.size(), p.after.size() + 1);
    // Holds in both directions: step 0 goes with the record's own bytes, and any other step with
    // bytes that differ from them.
    EXPECT_EQ(next_step == 0, second == p.after) << "a whole row is the record itself";

    RecordChain chain;
    ASSERT_NE(chain.next(step, first.data(), first.size()), nullptr);
    const Bytes* read = chain.next(next_step, second.data(), second.size());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(*read, p.after);
}

// The pair's name becomes the end of the test's name, so googletest needs it unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RecordPairs, testing::ValuesIn(pairs()),
                         [](const testing::TestParamInfo<Pair>& p) { return std::string(p.param.name); });

// When a row starts a group rather than carrying a change.
TEST(RecordCodec, AGroupStartsWhereAChangeWouldNotDo) {
    const Bytes record = record_with(1, 2);
    const Bytes moved = record_with(2, 2);
    struct Case {
        const char* why;
        ChainEnd end;
        std::int64_t time;
        std::int64_t step;  // of the row written
    };
    // Each end is the last row's record, step and time. From step 4 at time 1000, a row at 1005
    // becomes step 5. Steps count from 0, so kGroupRows - 1 is the last one a group can hold. The
    // gap limit is inclusive: one second more starts a new group.
    const Case cases[] = {
        {"a change from the row before", {record, 4, 1000}, 1005, 5},
        {"the group full", {record, kGroupRows - 1, 1000}, 1005, 0},
        {"a gap longer than allowed", {record, 4, 1000}, 1000 + kGroupGapSeconds + 1, 0},
        {"a gap just allowed", {record, 4, 1000}, 1000 + kGroupGapSeconds, 5},
        {"the clock set back", {record, 4, 1000}, 999, 0},
        {"another length", {Bytes(40, 1), 4, 1000}, 1005, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::int64_t step = -1;
        const Bytes row = next_row(&c.end, moved, c.time, step);
        EXPECT_EQ(step, c.step);
        // A row that starts a group must stand alone, since a reader may begin there with nothing
        // before it.
        if (c.step == 0) {
            EXPECT_EQ(row, moved);
        }
    }
}

// A damaged change is refused, never read as another record; the rest of
// its group goes with it, and the next whole record reads again.
TEST(RecordCodec, ADamagedRowCostsItsGroupOnly) {
    const Bytes a = record_with(1, 2);
    const Bytes b = record_with(2, 2);
    const Bytes c = record_with(3, 3);
    // The two changes form a chain, a to b to c, so the second is of use only to a reader that has
    // rebuilt b.
    const Bytes change = encode_change(a, b);
    const Bytes next_change = encode_change(b, c);
    struct Damage {
        const char* what;
        Bytes bytes;
    };
    // A copy, because the intact change is needed again by the cases below and by the last chain.
    Bytes one_flipped = change;
    one_flipped[1] ^= 0x40;
    // The skip is 0x0f + 7 * 128 = 911, so the five bytes would end at 916. The case tests the
    // bound only while the record is shorter than that.
    Bytes run_past_the_end = {0x8f, 0x07, 0x05, 1, 2, 3, 4, 5};  // skips 911, then 5 bytes
    run_past_the_end.push_back(0);
    run_past_the_end.push_back(0);
    const Damage damages[] = {
        {"empty", {}},
        {"cut short", Bytes(change.begin(), change.end() - 3)},
        {"a byte flipped", one_flipped},
        {"a byte added", [&] {
             // Everything from the third byte on moves up by one, while the bytes before it stay
             // intact.
             Bytes longer = change;
             longer.insert(longer.begin() + 2, 0x11);
             return longer;
         }()},
        {"a run past the record's end", run_past_the_end},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Bytes read = a;
        EXPECT_FALSE(apply_change(read, d.bytes.data(), d.bytes.size()));

        RecordChain chain;
        ASSERT_NE(chain.next(0, a.data(), a.size()), nullptr);
        EXPECT_EQ(chain.next(1, d.bytes.data(), d.bytes.size()), nullptr);
        // This change is undamaged and its step is the one due; it is refused only because step 1
        // gave no record to apply it to.
        EXPECT_EQ(chain.next(2, next_change.data(), next_change.size()), nullptr)
            << "a change read on a record that was never read back";
        // Step 0 needs nothing from the rows before it, so the same chain recovers here.
        const Bytes* again = chain.next(0, c.data(), c.size());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(*again, c);
    }
    // A new chain with intact bytes, to show that the step numbers alone can cause a refusal: step
    // 2 directly after step 0.
    RecordChain chain;
    ASSERT_NE(chain.next(0, a.data(), a.size()), nullptr);
    EXPECT_EQ(chain.next(2, change.data(), change.size()), nullptr) << "the row before it is missing";
    // Step 1 would have been accepted right after step 0, but the refusal before it has already
    // ended the group for this chain.
    EXPECT_EQ(chain.next(1, change.data(), change.size()), nullptr) << "nor does the chain go back";
}

}  // namespace
}  // namespace monitor
