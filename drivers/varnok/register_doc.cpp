/*
 * Builds the register document as one Markdown string, alternating fixed prose with tables
 * generated from kRegisterMap, kStatusSignals and kAlarmClasses. register_document writes the
 * parts in reading order into a single stream that the helpers append to. No clock, setting or
 * device is consulted, so the same tables give the same text and a plain comparison can check a
 * saved copy.
 */
#include "drivers/varnok/register_doc.h"

#include <iterator>
#include <sstream>

#include "drivers/varnok/alarm_signals.h"
#include "drivers/varnok/register_map.h"

namespace {

const char* rule_name(Rule rule) {
    // Indexed by the enumerator's value, so the names must stand in the order in which Rule
    // declares them. A rule added there needs its name at the same position here, or the lookup
    // gives a wrong name or leaves the array.
    static const char* const kNames[] = {"AsIs",      "Div10",  "Div10Int", "Div100Float",
                                         "Pair",      "PairDiv10", "Signed", "LowByte"};
    return kNames[static_cast<int>(rule)];
}

std::string code(std::string_view text) {
    // Empty text becomes a dash, since a pair of backticks with nothing between them would not
    // render as code.
    return text.empty() ? std::string("–") : "`" + std::string(text) + "`";
}

void register_table(std::ostream& out) {
    out << "| step | register | offset | field | rule | key |\n"
        << "|---|---|---|---|---|---|\n";
    for (const RegisterField& f : kRegisterMap) {
        out << "| " << int{f.step} << " | " << f.reg << " | " << f.offset << " | " << code(f.name)
            << " | " << rule_name(f.rule) << " | " << code(f.key) << " |\n";
    }
}

void value_keys(std::ostream& out) {
    out << "| key | rule | its signal |\n|---|---|---|\n";
    for (const RegisterField& f : kRegisterMap) {
        if (f.key.empty()) continue;
        // Only the row stored at the battery's offset has a signal; code({}) gives the others a
        // dash.
        out << "| " << code(f.key) << " | " << rule_name(f.rule) << " | "
            << (f.offset == kBatteryOffset ? code(kBatteryKey) : code({})) << " |\n";
    }
}

void signal_keys(std::ostream& out) {
    out << "| key | kind | code | text | raised when |\n|---|---|---|---|---|\n";
    // Paired with kStatusSignals by index. The assertion below compares only the counts, so
    // reordering the signals or changing a condition means editing these texts by hand.
    static const char* const kWhen[] = {
        "the genset runs (`bin_outputs` bit 6)",
        "`controllerMode` is not 2 (automatic)",
        "low oil pressure (`bin_inputs` bit 3) while the genset runs",
        "high temperature (`bin_inputs` bit 4)",
    };
    static_assert(std::size(kWhen) == std::size(kStatusSignals), "one text per status signal");
    for (std::size_t i = 0; i < std::size(kStatusSignals); ++i) {
        const StatusSignal& s = kStatusSignals[i];
        out << "| " << code(s.key) << " | on or off | " << s.code << " | " << s.name << " | "
            << kWhen[i] << " |\n";
    }
    // The battery's value key is found through its record offset, the same constant the signal
    // uses. A row with that offset must exist, because the pointer is dereferenced below.
    const RegisterField* battery = nullptr;
    for (const RegisterField& f : kRegisterMap) {
        if (f.offset == kBatteryOffset) battery = &f;
    }
    out << "| " << code(kBatteryKey) << " | analogue: `thresholds` `low`, `high` | – | "
        << kBatteryName << " | " << code(battery->key) << " is outside them |\n";
    // An entry is classed by the first marker it holds.
    std::string earlier;
    // Each row names the markers tried before it, because the first match decides: the first reads
    // holding "SD", the second holding "BOC", not "SD". An entry with both markers thus belongs to
    // the first class. The null marker is tested before a std::string is built from it, which null
    // would not allow.
    for (const AlarmClass& a : kAlarmClasses) {
        const std::string which = a.marker == nullptr ? std::string("of any other text")
                                                      : "holding \"" + std::string(a.marker) +
                                                            "\"" + earlier;
        out << "| " << code(a.key) << " | on or off | " << kAlarmListCode << " | " << a.text
            << " | an alarm-list entry " << which << " starts with \"" << kActiveMark
            << "\" |\n";
        if (a.marker != nullptr) earlier += std::string(", not \"") + a.marker + "\"";
    }
}

}  // namespace

std::string register_document() {
    std::ostringstream out;
    // The counts and addresses in this prose are typed in, not taken from kPollBlocks, so a change
    // to the blocks or the record layout must be repeated here.
    out << R"(# Varnok register map

Each polling round reads these blocks in order: 74 registers from 7, register 3156,
13 registers from 3000, register 6353, then one 25-register block per alarm text from
6668 (entry n at 6668 + 25·n, at most 15). A pair takes its first register as the high half.
Values are stored in the 915-byte record at the offset given; the key is what `Get_Value` answers.
Written by `varnok-register-doc` from the driver's tables (`tools/register-doc/`); a test
checks this file against it.

)";
    register_table(out);
    // The line break right after the opening parenthesis is part of the text: it leaves the blank
    // line that ends the table, without which Markdown would take the next paragraph as another
    // row.
    out << R"(
Rules: AsIs: u16 as read; Div10: float, register / 10; Div10Int: u16, register / 10 truncated; Div100Float: float, integer quotient register / 100; Pair: u32, high register first; PairDiv10: float, signed 32-bit pair / 10 truncated; Signed: i16; LowByte: u8, low byte.

Not from registers: `data_id` (offset 0, from the settings), `reserved_36` (36, always zero),
`alarm_list` (143, 15 slots of 51 bytes: 50 text bytes, low byte of each register first, then a zero),
`update_time` (908, 7 bytes: year little-endian, month, day, hour, minute, second).

## Keys

Value keys: what a host's `show` and `units` may name. The record holds no
units; a site gives them with `units`. A value has no threshold of its own:
a host's `thresholds` name a signal key, and only an analogue one.

)";
    value_keys(out);
    out << R"(
Signal keys: what the driver checks after every round, in this order, then one
check per alarm-list entry.

)";
    signal_keys(out);
    return out.str();
}
