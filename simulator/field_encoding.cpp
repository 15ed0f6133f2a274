/*
 * Converts values in engineering units, and alarm texts, into the raw register contents of a
 * RegisterImage. encode_field takes the scale and raw limits for the row's rule from encoding_of,
 * then scales, rounds, checks and stores. Both writers check their input before the first register
 * is set, so a value or text refused for its size leaves the image unchanged.
 */
#include "simulator/field_encoding.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// min and max bound the raw integer after scaling, not the engineering value: with scale 10 and a
// limit of 65535, the largest value that fits is 6553.5.
struct Encoding {
    double scale;
    double min;
    double max;
};

constexpr double kU16 = std::numeric_limits<std::uint16_t>::max();
constexpr double kU32 = std::numeric_limits<std::uint32_t>::max();

Encoding encoding_of(Rule rule) {
    switch (rule) {
        case Rule::AsIs: return {1, 0, kU16};
        case Rule::Signed: return {1, std::numeric_limits<std::int16_t>::min(),
                                   std::numeric_limits<std::int16_t>::max()};
        case Rule::Div10:
        case Rule::Div10Int: return {10, 0, kU16};
        case Rule::Div100Float: return {100, 0, kU16};
        case Rule::Pair: return {1, 0, kU32};
        case Rule::PairDiv10: return {10, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max()};
        case Rule::LowByte: return {1, 0, std::numeric_limits<std::uint8_t>::max()};
    }
    throw std::logic_error("unknown rule");
}

}  // namespace

void encode_field(const RegisterField& field, double value, RegisterImage& image) {
    const Encoding e = encoding_of(field.rule);
    // Rounding absorbs binary fractions, so a product just below 234 is stored as 234 and not cut
    // to 233.
    const double raw = std::round(value * e.scale);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused before
    // the integer cast, where it would be undefined.
    if (!(raw >= e.min && raw <= e.max)) {
        throw std::out_of_range(std::string(field.name) + ": " + std::to_string(value) +
                                " does not fit register " + std::to_string(field.reg));
    }
    // Two's complement for the signed rules; the cast through int64 keeps the
    // conversion of negative values defined.
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(raw));
    // The high word goes into the lower register number: raw 70000 is stored as 1 and then 4464,
    // and raw -15 as 0xFFFF and then 0xFFF1.
    if (rule_registers(field.rule) == 2) {
        image.set(field.reg, static_cast<std::uint16_t>(bits >> 16));
        image.set(field.reg + 1U, static_cast<std::uint16_t>(bits & 0xFFFFU));
    } else {
        image.set(field.reg, static_cast<std::uint16_t>(bits & 0xFFFFU));
    }
}

void pack_alarm_text(std::string_view text, unsigned entry, RegisterImage& image) {
    if (text.size() > kAlarmTextSize) {
        throw std::length_error("alarm text longer than " + std::to_string(kAlarmTextSize) +
                                " bytes: \"" + std::string(text) + "\"");
    }
    const unsigned first = alarm_entry_register(entry);
    // Covers the whole entry, not just the text, so a shorter text leaves nothing of a longer one
    // behind.
    for (unsigned k = 0; k < kAlarmBlockRegisters; ++k) {
        auto byte_at = [&](std::size_t i) -> unsigned {
            // The cast to unsigned char keeps bytes above 0x7F from being sign-extended into the
            // other half of the register.
            return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U;
        };
        // "AB" becomes 0x4241.
        image.set(first + k, static_cast<std::uint16_t>(byte_at(2 * k) | (byte_at(2 * k + 1) << 8)));
    }
}

// The comparison is exact, and the pointer refers to the row inside kRegisterMap, so the caller
// does not own it.
const RegisterField* find_field_name(std::string_view name) {
    for (const RegisterField& f : kRegisterMap) {
        if (f.name == name) return &f;
    }
    return nullptr;
}
