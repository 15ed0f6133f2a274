/*
 * Answers keys from stored records by loading them into a spare device, and avoids most loads by
 * what learn() finds out. values() is the entry: it calls learn() when the record length changes,
 * then value_of() for each key, which reads the bytes directly, reuses a kept answer or loads the
 * record. All of them share the one spare, so loaded_ must tell what it holds and load() is the
 * only way to change that.
 */
#include "monitor/device/record_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host/smd_spdevice.h"
#include "monitor/device/muted_output.h"
#include "monitor/device/plugin_library.h"

namespace monitor {
namespace {

// Answers are compared as bits, not floats: a NaN then equals itself, and 0 differs from -0.
std::uint32_t bits_of(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

template <class T>
float read_as(const unsigned char* bytes) {
    T value{};
    std::memcpy(&value, bytes, sizeof value);
    return static_cast<float>(value);
}

using Number = RecordReader::Number;

float number_at(Number number, const unsigned char* bytes) {
    switch (number) {
        case Number::F32: return read_as<float>(bytes);
        case Number::U32: return read_as<std::uint32_t>(bytes);
        case Number::I32: return read_as<std::int32_t>(bytes);
        case Number::U16: return read_as<std::uint16_t>(bytes);
        case Number::I16: return read_as<std::int16_t>(bytes);
        case Number::U8: return read_as<std::uint8_t>(bytes);
        case Number::I8: return read_as<std::int8_t>(bytes);
        case Number::None: break;
    }
    return 0;
}

// Bytes written into a key's own to check how they read: sign bits set and
// clear, and none a zeroed or filled record holds (1234.5F, -0.0625F).
const unsigned char* check_bytes(std::size_t width, int which) {
    // Each width has a value with its top bit set, which tells signed from unsigned: 0x81 reads as
    // 129 or -127, and the bytes 01 80 as 32769 or -32767 on a little-endian host.
    static constexpr unsigned char kOne[2][1] = {{0x81}, {0x7F}};
    static constexpr unsigned char kTwo[2][2] = {{0x01, 0x80}, {0x34, 0x12}};
    static constexpr unsigned char kFour[2][4] = {{0x00, 0x50, 0x9A, 0x44}, {0x00, 0x00, 0x80, 0xBD}};
    return width == 1 ? kOne[which] : width == 2 ? kTwo[which] : kFour[which];
}

}  // namespace

RecordReader::RecordReader(const PluginLibrary& library, const DeviceConfig& config)
    : shown_(config.show) {
    const MutedOutput muted;
    try {
        if (!library.failure().empty()) throw std::runtime_error(library.failure());
        device_ = library.create();
        if (device_->Init(std::weak_ptr<SMDController>(), config.data_id, config.settings) < 0)
            throw std::runtime_error("its settings were refused");
    } catch (const std::exception& e) {
        broken_ = e.what();
    } catch (...) {
        broken_ = "an exception of unknown type";
    }
}

RecordReader::~RecordReader() {
    try {
        device_.reset();
    } catch (...) {  // a destructor that throws loses nothing here
    }
}

void RecordReader::values(const Record& record, const std::vector<std::string>& keys,
                          std::vector<KeyValue>& out) {
    out.assign(keys.size(), KeyValue{});
    const auto refuse_all = [&](const std::string& why) {
        for (KeyValue& v : out) v.refusal = why;
    };
    if (!broken_.empty()) return refuse_all(broken_);
    const MutedOutput muted;
    try {
        // Only one length is remembered, so records of alternating lengths are learned afresh each
        // time.
        if (record.size() != learned_length_) learn(record);
        for (std::size_t i = 0; i < keys.size(); ++i) out[i] = value_of(keys[i], record);
    } catch (const std::exception& e) {
        // The fault is kept in broken_, so every later call is refused without touching the device
        // again. A key refused with std::out_of_range does not come here, as ask() turns it into
        // an answer.
        broken_ = e.what();
        refuse_all(broken_);
    } catch (...) {
        broken_ = "an exception of unknown type";
        refuse_all(broken_);
    }
}

bool RecordReader::load(const Record& record) {
    // Cleared before the device is touched, so no kept answer outlives the record it came from,
    // even if the load is refused or throws.
    for (auto& entry : keys_) entry.second.loaded_answer = false;
    if (device_->LoadFromCache(record.data(), static_cast<int>(record.size())) != 1) {
        loaded_.clear();
        return false;
    }
    loaded_ = record;
    return true;
}

// The answer is for whatever record the spare holds now, so callers load first. Exceptions other
// than std::out_of_range pass through to values().
RecordReader::Answer RecordReader::ask(const std::string& key) const {
    Answer a;
    try {
        a.bits = bits_of(device_->Get_Value(0, key));
    } catch (const std::out_of_range& refusal) {
        a.refused = true;
        a.refusal = refusal.what();
    }
    return a;
}

// Costs one load for each byte of the record, and after each accepted one a question for every
// shown key.
void RecordReader::learn(const Record& record) {
    keys_.clear();
    learned_length_ = record.size();
    if (!load(record)) return;  // refused: every record of this length is loaded
    std::vector<Answer> base;
    for (const std::string& key : shown_) base.push_back(ask(key));
    std::vector<KeyBytes> learned(shown_.size());
    Record probe = record;
    for (std::size_t at = 0; at < probe.size(); ++at) {
        // Flipping all eight bits guarantees that the byte differs from the record's own, whatever
        // it was.
        probe[at] = static_cast<unsigned char>(probe[at] ^ 0xFFU);
        const bool taken = load(probe);
        for (std::size_t k = 0; k < shown_.size(); ++k) {
            // When the probe is refused no answer can be compared, so the byte counts for every
            // key; at worst that causes extra loads later.
            if (!taken || !(ask(shown_[k]) == base[k])) learned[k].offsets.push_back(at);
        }
        probe[at] = record[at];
    }
    for (std::size_t k = 0; k < shown_.size(); ++k) {
        const std::vector<std::size_t>& at = learned[k].offsets;
        // Offsets were added in rising order, so this holds only for an unbroken run: 4,5,6,7
        // gives 7 == 4 + 4 - 1, while 4,5,8,9 gives 9 against 7.
        if (!base[k].refused && !at.empty() && at.back() == at.front() + at.size() - 1)
            learned[k].number = number_of(shown_[k], at.front(), at.size(), probe);
    }
    for (std::size_t k = 0; k < shown_.size(); ++k) keys_[shown_[k]] = std::move(learned[k]);
    loaded_.clear();  // the spare holds a probe
}

// The number of the key's `width` bytes at `at` that its answer is, for the
// record's own bytes and for each check written there; None where no
// reading holds for all.
RecordReader::Number RecordReader::number_of(const std::string& key, std::size_t at,
                                             std::size_t width, Record& probe) {
    static constexpr Number kFour[] = {Number::F32, Number::U32, Number::I32};
    static constexpr Number kTwo[] = {Number::U16, Number::I16};
    static constexpr Number kOne[] = {Number::U8, Number::I8};
    // Any other width leaves no candidates, so the loop below is skipped and the result is None.
    const Number* first = width == 4 ? kFour : width == 2 ? kTwo : width == 1 ? kOne : nullptr;
    const std::size_t count = width == 4 ? 3 : width == 2 || width == 1 ? 2 : 0;
    std::vector<Number> holding(first, first + count);
    const Record original(probe.begin() + static_cast<long>(at),
                          probe.begin() + static_cast<long>(at + width));
    // Pass -1 tests the record's own bytes, 0 and 1 the check bytes. A byte of 5 fits both U8 and
    // I8, but the check 0x81 answered as 129 leaves only U8. A key that scales its bytes,
    // answering 466 for 4660, fits neither 16-bit reading and ends as None.
    for (int which = -1; which < 2 && !holding.empty(); ++which) {
        if (which >= 0) std::memcpy(probe.data() + at, check_bytes(width, which), width);
        const bool taken = load(probe);
        const Answer answer = ask(key);
        holding.erase(std::remove_if(holding.begin(), holding.end(),
                                     [&](Number n) {
                                         return !taken || answer.refused ||
                                                answer.bits != bits_of(number_at(n, probe.data() + at));
                                     }),
                      holding.end());
    }
    // learn() uses the same probe for the next key, so the record's own bytes must be back in
    // place.
    std::memcpy(probe.data() + at, original.data(), width);
    return holding.empty() ? Number::None : holding.front();
}

KeyValue RecordReader::value_of(const std::string& key, const Record& record) {
    const auto to_value = [](const Answer& a) {
        KeyValue v;
        if (a.refused) {
            v.refusal = a.refusal;
        } else {
            float value = 0;
            std::memcpy(&value, &a.bits, sizeof value);
            v.value = value;
        }
        return v;
    };
    const auto it = keys_.find(key);
    if (it == keys_.end()) {  // not a shown key: nothing learned of it
        // With no known offsets, only an identical whole record can do without a load.
        if (loaded_ != record && !load(record)) return {std::nullopt, "record refused"};
        return to_value(ask(key));
    }
    KeyBytes& learned = it->second;
    if (learned.number != Number::None)
        return {number_at(learned.number, record.data() + learned.offsets.front()), {}};
    // The spare may hold a different record, as long as the bytes this key depends on are equal. A
    // key with no offsets is content with any loaded record.
    bool same = !loaded_.empty();
    for (std::size_t i = 0; same && i < learned.offsets.size(); ++i)
        same = loaded_[learned.offsets[i]] == record[learned.offsets[i]];
    if (!same && !load(record)) return {std::nullopt, "record refused"};
    // The answer, refusals included, is asked for once per load and then reused for each record
    // whose bytes for this key match.
    if (!learned.loaded_answer) {
        learned.answer = ask(key);
        learned.loaded_answer = true;
    }
    return to_value(learned.answer);
}

}  // namespace monitor
