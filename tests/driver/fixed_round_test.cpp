// Pins bytes of the fixed round's record to values worked out by hand, so
// that the record the mipsel stage compares across architectures is itself
// right. The edge values are those where a 64-bit long, a byte-order or a
// signedness assumption would show.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "tests/driver/fixed_round.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes at(const Bytes& record, std::size_t offset, std::size_t length) {
    return Bytes(record.begin() + static_cast<std::ptrdiff_t>(offset),
                 record.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

TEST(FixedRound, RecordBytesMatchHandDecoding) {
    const Bytes record = record_after_fixed_round();
    ASSERT_EQ(record.size(), 915U);
    EXPECT_EQ(at(record, 0, 4), (Bytes{7, 0, 0, 0}));  // data id 7
    // oil_presure: 0xFFFF / 10 = 6553.5, exact in single precision.
    EXPECT_EQ(at(record, 100, 4), (Bytes{0x00, 0xcc, 0xcc, 0x45}));
    // run_hours: pair 0x8000 0x0000 is INT32_MIN; / 10 truncates to
    // -214748364, whose nearest float is -214748368.
    EXPECT_EQ(at(record, 116, 4), (Bytes{0xcd, 0xcc, 0x4c, 0xcd}));
    EXPECT_EQ(at(record, 124, 4), (Bytes{0x78, 0x56, 0x34, 0x12}));  // genset_kwh 0x12345678
    EXPECT_EQ(at(record, 140, 3), (Bytes{0x00, 0x80, 3}));  // mode -32768, 3 alarms
    // Third alarm entry: a full 50-byte text, then the entry's zero byte.
    const std::size_t third = 143 + 2 * 51;
    EXPECT_EQ(at(record, third, 2), (Bytes{'O', 'v'}));
    EXPECT_EQ(at(record, third + 48, 3), (Bytes{'o', 'r', 0}));
}

}  // namespace
