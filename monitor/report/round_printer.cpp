/*
 * Turns what happened in a round, on a line or on the broker link into output lines, as compact
 * JSON or as readable text according to one flag. The public methods return early when there is no
 * sink, then take the time, format a whole line in a local string and pass it to the sink through
 * emit. A round first writes its signal changes, then its own summary, and in JSON a separate
 * report object when the device asks for one.
 */
#include "monitor/report/round_printer.h"

#include <sstream>

#include "monitor/base/json_writer.h"
#include "monitor/base/number_text.h"
#include "monitor/report/device_json.h"
#include "monitor/device/host_controller.h"
#include "monitor/line/line_poller.h"

namespace monitor {
namespace {

// Two digits a byte, high half first: 0x3f becomes "3f". The loop variable is unsigned so that a
// byte of 0x80 or more cannot give a negative index into the digits.
std::string hex(const Record& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

}  // namespace

// Does not look whether the sink is set, so each public method has to check that before its lines
// get here.
void RoundPrinter::emit(const std::string& line) const {
    out_(line);
}

void RoundPrinter::host_signal(const DeviceSlot& slot, const SignalChange& change,
                              const std::string& reason) const {
    if (!out_) return;
    signal(slot, time_text_.local(), change, reason);
}

// Shared by round and host_signal, which have both checked the sink already. The time is passed in
// so that changes found in a round carry the same time as the round's own line.
void RoundPrinter::signal(const DeviceSlot& slot, const std::string& time, const SignalChange& c,
                          const std::string& reason) const {
    if (json_) {
        std::string text;
        JsonWriter v(text);
        v.open_object();
        header_members(v, "signal", slot, time);
        v.member("change", c.raised ? "raise" : "clear").member("key", c.key);
        v.member("code", c.state.code).member("name", c.state.name).member("text", c.state.text);
        if (!reason.empty()) v.member("reason", reason);
        v.close_object();
        emit(text);
        return;
    }
    // The first 11 characters, a date and its separator, are cut, so a time shorter than that
    // would throw. A raised key K1 with code E5 reads "10:35:07 NAME RAISE K1 [E5] ..."; an empty
    // code or reason leaves out its brackets too. Each choice needs its parentheses, as + binds
    // tighter than ?:.
    emit(time.substr(11) + " " + slot.config.name + (c.raised ? " RAISE " : " CLEAR ") + c.key +
         (c.state.code.empty() ? "" : " [" + c.state.code + "]") + " " + c.state.name + ": " +
         c.state.text + (reason.empty() ? "" : " (" + reason + ")"));
}

void RoundPrinter::line_state(const std::string& line, const std::string& port, const char* state,
                              const std::string& why) const {
    if (!out_) return;
    const std::string time = time_text_.local();
    if (json_) {
        std::string text;
        JsonWriter v(text);
        v.open_object().member("type", "line").member("time", time).member("line", line);
        v.member("port", port).member("state", state);
        if (!why.empty()) v.member("reason", why);
        v.close_object();
        emit(text);
        return;
    }
    emit(time.substr(11) + " line " + line + " (" + port + ") " + state +
         (why.empty() ? "" : ": " + why));
}

void RoundPrinter::link_state(const std::string& broker, const char* state,
                              const std::string& why) const {
    if (!json_ || !out_) return;
    std::string text;
    JsonWriter v(text);
    v.open_object().member("type", "link").member("time", time_text_.local());
    v.member("broker", broker).member("state", state);
    if (!why.empty()) v.member("reason", why);
    v.close_object();
    emit(text);
}

void RoundPrinter::round(const DeviceSlot& slot, Outcome outcome,
                         const std::vector<SignalChange>& changes) const {
    if (!out_) return;
    const std::string time = time_text_.local();
    const ShownValues& shown = slot.app.shown;
    const std::vector<SignalChange> active = slot.signals.active();
    // The order of the tests matters: the device is dereferenced only after a whole round of a
    // slot that is not disabled.
    const bool report = whole_round(outcome) && !slot.disabled && slot.device->reportFlag != 0;
    const RoundStats& s = slot.app.stats;

    for (const SignalChange& c : changes) signal(slot, time, c, {});
    if (json_) {
        std::string text;
        JsonWriter v(text);
        v.open_object();
        header_members(v, "round", slot, time);
        v.member("outcome", outcome_name(outcome));
        shown_members(v, slot);
        alarm_keys_json(v.key("alarms"), active);
        v.member("age_s", age_seconds(slot));
        stats_json(v.key("stats"), s);
        v.key("line").open_object();
        // A slot without a line still gets the "line" member, as an empty object.
        if (slot.poller.line != nullptr) line_members(v, *slot.poller.line);
        v.close_object();
        if (whole_round(outcome)) v.member("record", hex(slot.controller.published()));
        v.close_object();
        emit(text);
        // A second object on its own line, after the round's; the text form adds a few words to
        // the round's line instead.
        if (report) {
            std::string head;
            JsonWriter r(head);
            header_members(r.open_object(), "report", slot, time);
            r.close_object();
            emit(head);
        }
        return;
    }

    const std::string who = time.substr(11) + " " + slot.config.name;
    std::ostringstream line;
    line << who << " " << outcome_name(outcome) << " |";
    // Values and configured keys are matched by position, so the list of keys to show must be at
    // least as long as the values and in the same order.
    for (std::size_t i = 0; i < shown.values.size(); ++i) {
        const KeyValue& r = shown.values[i];
        const std::string& key = slot.config.show[i];
        line << " " << key << "=";
        if (r.value) {
            std::string number;
            append_shortest(number, *r.value);
            line << number;
            const auto unit = slot.config.units.find(key);
            if (unit != slot.config.units.end()) line << " " << unit->second;
        } else {
            line << "(" << r.refusal << ")";
        }
    }
    line << " | alarms:";
    if (active.empty()) line << " none";
    // Each with its text from the device: "zet40_1 (手动控制状态)" names the mode.
    for (const SignalChange& a : active) line << " " << a.key << " (" << a.state.text << ")";
    line << " | rounds " << s.completed << " ok, " << s.broken << " broken (" << s.timeouts
         << " timeouts, " << s.frame_errors << " crc/frame, " << s.exceptions << " exceptions, "
         << s.late_replies << " late replies)";
    // Tests whether there is an age, not its number, so an age of 0 s is still printed.
    if (const auto age = age_seconds(slot)) line << " | age " << *age << " s";
    if (report) line << " | the device asks to report this round";
    emit(line.str());
}

}  // namespace monitor
