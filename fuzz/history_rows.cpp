// History rows as the host reads them back: any bytes as a change of a
// 915-byte record, and a device's rows in a row.
//
// Input: the whole input is first a change of a fixed record. Then it is
// rows: a step byte (0 a whole record), a length byte, that many bytes (as
// many as are left), read through one chain that starts at a whole record.
// And its first 915 bytes (zeros after) are a record the change from the
// fixed one must give back exactly.
#include <cstdint>
#include <vector>

#include "fuzz/require.h"
#include "monitor/store/record_codec.h"

namespace {

constexpr std::size_t kRecordSize = 915;

std::vector<unsigned char> fixed_record() {
    std::vector<unsigned char> r(kRecordSize);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(i * 13);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<unsigned char> start = fixed_record();

    std::vector<unsigned char> record = start;
    const bool applied = monitor::apply_change(record, data, size);
    require(record.size() == kRecordSize, "a change never alters the record's length");
    (void)applied;

    monitor::RecordChain chain;
    require(chain.next(0, start.data(), start.size()) != nullptr, "a whole record reads");
    std::size_t group_length = kRecordSize;  // of the whole record the group started with
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::int64_t step = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const unsigned char* row = data + at + 2;
        const std::vector<unsigned char>* read = chain.next(step, row, length);
        if (read != nullptr && step > 0)
            require(read->size() == group_length, "a change reads back a record of its group's length");
        if (read != nullptr && step == 0) {
            require(read->size() == length, "a whole record reads back as stored");
            group_length = length;
        }
        at += 2 + length;
    }

    std::vector<unsigned char> wanted(kRecordSize, 0);
    std::copy(data, data + std::min(size, kRecordSize), wanted.begin());
    const std::vector<unsigned char> change = monitor::encode_change(start, wanted);
    std::vector<unsigned char> back = start;
    require(monitor::apply_change(back, change.data(), change.size()) && back == wanted,
            "a change gives back the record it was taken from");
    return 0;
}
