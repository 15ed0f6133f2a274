#include "drivers/varnok/register_map.h"

#include <array>
#include <cstring>
#include <iterator>

namespace {

constexpr bool rows_are_sound() {
    int previous_step = 1;
    for (const RegisterField& f : kRegisterMap) {
        if (f.step < previous_step || f.step > kAlarmCountStep) return false;
        previous_step = f.step;
        const RegisterBlock& block = kPollBlocks[f.step - 1];
        if (f.reg < block.start || f.reg + rule_registers(f.rule) > block.start + block.count) {
            return false;
        }
        if (f.width != rule_width(f.rule)) return false;
        if (f.offset + f.width > sizeof(Varnok_Data_t)) return false;
    }
    return true;
}

constexpr bool keys_are_unique_and_complete() {
    std::size_t keys = 0;
    for (const RegisterField* a = std::begin(kRegisterMap); a != std::end(kRegisterMap); ++a) {
        if (a->key.empty()) continue;
        ++keys;
        for (const RegisterField* b = a + 1; b != std::end(kRegisterMap); ++b) {
            if (a->key == b->key) return false;
        }
    }
    return keys == kValueKeyCount;
}

static_assert(rows_are_sound(),
              "rows in polling order, inside their block, of the width of their rule");
static_assert(keys_are_unique_and_complete(), "33 distinct value keys");

template <class T>
void store(unsigned char* record, const RegisterField& f, T value) {
    std::memcpy(record + f.offset, &value, sizeof value);
}

template <class T>
T load(const unsigned char* record, const RegisterField& f) {
    T value;
    std::memcpy(&value, record + f.offset, sizeof value);
    return value;
}

std::uint32_t pair(const std::uint16_t* regs) {
    return (static_cast<std::uint32_t>(regs[0]) << 16) | regs[1];
}

// Each reply decodes its step's rows; the ranges are found once, when
// compiling, rather than by a scan of the table per reply.
constexpr FieldRange rows_of_step(int step) {
    const RegisterField* first = std::begin(kRegisterMap);
    while (first != std::end(kRegisterMap) && first->step != step) ++first;
    const RegisterField* last = first;
    while (last != std::end(kRegisterMap) && last->step == step) ++last;
    return {first, last};
}
constexpr FieldRange kStepRows[] = {rows_of_step(1), rows_of_step(2), rows_of_step(3),
                                    rows_of_step(4)};
static_assert(std::size(kStepRows) == kAlarmCountStep, "one row range per fixed step");

// The value keys in an open-addressing table built when compiling: a lookup
// hashes the key once and, most often, compares it with a single row's key,
// still in full, byte for byte.
constexpr std::uint32_t key_hash(std::string_view key) {
    std::uint32_t hash = 2166136261U;  // FNV-1a
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619U;
    }
    return hash;
}

// A power of two, sparse enough that a hit mostly costs one hash and one
// comparison (no two keys of the map share a home slot today). Empty slots
// end every search.
constexpr std::size_t kKeySlots = 256;
static_assert(kKeySlots > kValueKeyCount, "the key table keeps a free slot");
static_assert(std::size(kRegisterMap) < 255, "row numbers fit a byte");
// Slots hold row numbers rather than pointers: compilers refuse pointer
// comparisons in constant expressions under some sanitizers.
constexpr std::uint8_t kEmptySlot = 0xFF;
using KeyTable = std::array<std::uint8_t, kKeySlots>;

constexpr std::size_t next_slot(std::size_t slot) { return (slot + 1) & (kKeySlots - 1); }
constexpr std::size_t home_slot(std::string_view key) { return key_hash(key) & (kKeySlots - 1); }

constexpr KeyTable key_table() {
    KeyTable slots{};
    for (std::uint8_t& slot : slots) slot = kEmptySlot;
    for (std::size_t row = 0; row < std::size(kRegisterMap); ++row) {
        if (kRegisterMap[row].key.empty()) continue;
        std::size_t at = home_slot(kRegisterMap[row].key);
        while (slots[at] != kEmptySlot) at = next_slot(at);
        slots[at] = static_cast<std::uint8_t>(row);
    }
    return slots;
}
constexpr KeyTable kKeyTable = key_table();

}  // namespace

FieldRange fields_of_step(int step) {
    if (step < 1 || step > kAlarmCountStep) return {std::end(kRegisterMap), std::end(kRegisterMap)};
    return kStepRows[step - 1];
}

void decode_field(const RegisterField& f, const std::uint16_t* block, unsigned char* record) {
    const std::uint16_t* regs = block + (f.reg - kPollBlocks[f.step - 1].start);
    const std::uint16_t r = regs[0];
    switch (f.rule) {
        case Rule::AsIs: store<std::uint16_t>(record, f, r); break;
        case Rule::Div10: store<float>(record, f, static_cast<float>(r) / 10.0F); break;
        case Rule::Div10Int:
            store<std::uint16_t>(record, f,
                                 static_cast<std::uint16_t>(
                                     static_cast<std::uint32_t>(static_cast<float>(r) / 10.0F)));
            break;
        case Rule::Div100Float: store<float>(record, f, static_cast<float>(r / 100)); break;
        case Rule::Pair: store<std::uint32_t>(record, f, pair(regs)); break;
        case Rule::PairDiv10:
            store<float>(record, f, static_cast<float>(static_cast<std::int32_t>(pair(regs)) / 10));
            break;
        case Rule::Signed: store<std::int16_t>(record, f, static_cast<std::int16_t>(r)); break;
        case Rule::LowByte: store<std::uint8_t>(record, f, static_cast<std::uint8_t>(r & 0xFFU)); break;
    }
}

double field_number(const RegisterField& f, const unsigned char* record) {
    switch (f.rule) {
        case Rule::AsIs:
        case Rule::Div10Int: return load<std::uint16_t>(record, f);
        case Rule::Div10:
        case Rule::Div100Float:
        case Rule::PairDiv10: return static_cast<double>(load<float>(record, f));
        case Rule::Pair: return load<std::uint32_t>(record, f);
        case Rule::Signed: return load<std::int16_t>(record, f);
        case Rule::LowByte: return load<std::uint8_t>(record, f);
    }
    return 0.0;
}

// A stored float goes back as it is, bit for bit (a cached record may hold
// any pattern, NaNs included). Every stored integer is exact as a double, so
// its one rounding to float equals a direct conversion.
float field_value(const RegisterField& f, const unsigned char* record) {
    if (f.width == sizeof(float) && f.rule != Rule::Pair) return load<float>(record, f);
    return static_cast<float>(field_number(f, record));
}

const RegisterField* find_value_key(std::string_view key) {
    for (std::size_t at = home_slot(key); kKeyTable[at] != kEmptySlot; at = next_slot(at)) {
        const RegisterField& row = kRegisterMap[kKeyTable[at]];
        if (row.key == key) return &row;
    }
    return nullptr;
}
