#include "monitor/store/record_codec.h"

#include <cstring>

namespace monitor {
namespace {

// Equal bytes a run may span: a new run would cost two bytes of counts.
constexpr std::size_t kJoinedGap = 2;

void put_count(std::vector<unsigned char>& out, std::size_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<unsigned char>(n | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<unsigned char>(n));
}

// A count no larger than `limit`; false when truncated or larger.
bool take_count(const unsigned char* bytes, std::size_t size, std::size_t& at, std::size_t limit,
                std::size_t& n) {
    n = 0;
    for (unsigned shift = 0; shift < 32 && at < size; shift += 7) {
        const unsigned char b = bytes[at++];
        n |= static_cast<std::size_t>(b & 0x7f) << shift;
        if (n > limit) return false;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

// Fletcher-16: a damaged change is found before it spoils the rest of its group.
std::uint16_t check_of(const unsigned char* bytes, std::size_t size) {
    unsigned low = 0;
    unsigned high = 0;
    for (std::size_t i = 0; i < size; ++i) {
        low = (low + bytes[i]) % 255;
        high = (high + low) % 255;
    }
    return static_cast<std::uint16_t>(high << 8 | low);
}

// The first byte at or after `at` where the two differ, or `n`. Most of a
// record is as it was: it is passed over eight bytes at a time.
std::size_t next_difference(const unsigned char* a, const unsigned char* b, std::size_t at,
                            std::size_t n) {
    for (; at + 8 <= n; at += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + at, sizeof x);  // the bytes need not be aligned
        std::memcpy(&y, b + at, sizeof y);
        if (x != y) break;
    }
    while (at < n && a[at] == b[at]) ++at;
    return at;
}

}  // namespace

std::vector<unsigned char> encode_change(const std::vector<unsigned char>& before,
                                         const std::vector<unsigned char>& after) {
    std::vector<unsigned char> out;
    const std::size_t n = after.size();
    const unsigned char* b = before.data();
    const unsigned char* a = after.data();
    std::size_t written_to = 0;
    for (std::size_t at = next_difference(b, a, 0, n); at < n;
         at = next_difference(b, a, written_to, n)) {
        // The run goes on past gaps of up to kJoinedGap equal bytes.
        std::size_t end = at + 1;
        for (std::size_t next; (next = next_difference(b, a, end, n)) < n &&
                               next - end <= kJoinedGap;)
            end = next + 1;
        put_count(out, at - written_to);
        put_count(out, end - at);
        for (std::size_t i = at; i < end; ++i) out.push_back(static_cast<unsigned char>(b[i] ^ a[i]));
        written_to = end;
    }
    const std::uint16_t check = check_of(out.data(), out.size());
    out.push_back(static_cast<unsigned char>(check >> 8));
    out.push_back(static_cast<unsigned char>(check & 0xff));
    return out;
}

bool apply_change(std::vector<unsigned char>& record, const unsigned char* change,
                  std::size_t size) {
    if (size < 2) return false;
    const std::size_t runs = size - 2;
    const std::uint16_t check = check_of(change, runs);
    if (change[runs] != (check >> 8) || change[runs + 1] != (check & 0xff)) return false;
    const std::size_t n = record.size();
    std::size_t record_at = 0;
    std::size_t at = 0;
    while (at < runs) {
        std::size_t skip = 0;
        std::size_t length = 0;
        if (!take_count(change, runs, at, n - record_at, skip)) return false;
        record_at += skip;
        if (!take_count(change, runs, at, n - record_at, length) || length == 0 ||
            length > runs - at)
            return false;
        for (std::size_t i = 0; i < length; ++i) record[record_at + i] ^= change[at + i];
        record_at += length;
        at += length;
    }
    return true;
}

const std::vector<unsigned char>* RecordChain::next(std::int64_t step, const unsigned char* bytes,
                                                    std::size_t size) {
    if (step == 0) {
        record_.assign(bytes, bytes + size);
        step_ = 0;
        return &record_;
    }
    if (step_ < 0 || step != step_ + 1 || !apply_change(record_, bytes, size)) {
        step_ = -1;
        return nullptr;
    }
    step_ = step;
    return &record_;
}

std::vector<unsigned char> next_row(const ChainEnd* end, const std::vector<unsigned char>& record,
                                    std::int64_t time, std::int64_t& step) {
    step = 0;
    if (end == nullptr || end->step + 1 >= kGroupRows || end->record.size() != record.size() ||
        time < end->time || time - end->time > kGroupGapSeconds)
        return record;
    std::vector<unsigned char> change = encode_change(end->record, record);
    if (change.size() >= record.size()) return record;
    step = end->step + 1;
    return change;
}

}  // namespace monitor
