#include "drivers/varnok/register_map.h"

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

}  // namespace

FieldRange fields_of_step(int step) {
    const RegisterField* first = std::begin(kRegisterMap);
    while (first != std::end(kRegisterMap) && first->step != step) ++first;
    const RegisterField* last = first;
    while (last != std::end(kRegisterMap) && last->step == step) ++last;
    return {first, last};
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

float field_value(const RegisterField& f, const unsigned char* record) {
    switch (f.rule) {
        case Rule::AsIs:
        case Rule::Div10Int: return static_cast<float>(load<std::uint16_t>(record, f));
        case Rule::Div10:
        case Rule::Div100Float:
        case Rule::PairDiv10: return load<float>(record, f);
        case Rule::Pair: return static_cast<float>(load<std::uint32_t>(record, f));
        case Rule::Signed: return static_cast<float>(load<std::int16_t>(record, f));
        case Rule::LowByte: return static_cast<float>(load<std::uint8_t>(record, f));
    }
    return 0.0F;
}

const RegisterField* find_value_key(std::string_view key) {
    for (const RegisterField& f : kRegisterMap) {
        if (!f.key.empty() && f.key == key) return &f;
    }
    return nullptr;
}
