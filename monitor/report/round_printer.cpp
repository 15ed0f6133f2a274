#include "monitor/report/round_printer.h"

#include <json/value.h>

#include <charconv>
#include <sstream>

#include "monitor/report/device_json.h"
#include "monitor/device/host_controller.h"
#include "monitor/line/line_poller.h"

namespace monitor {
namespace {

// The shortest text that reads back as the same float: counters stay whole.
std::string shortest(float value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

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

void RoundPrinter::emit(const std::string& line) const {
    out_(line);
}

void RoundPrinter::host_signal(const DeviceSlot& slot, const SignalChange& change,
                              const std::string& reason) const {
    if (!out_) return;
    signal(slot, time_text_.local(), change, reason);
}

void RoundPrinter::signal(const DeviceSlot& slot, const std::string& time, const SignalChange& c,
                          const std::string& reason) const {
    if (json_) {
        Json::Value v = device_header("signal", slot, time);
        v["change"] = c.raised ? "raise" : "clear";
        v["key"] = c.key;
        v["code"] = c.state.code;
        v["name"] = c.state.name;
        v["text"] = c.state.text;
        if (!reason.empty()) v["reason"] = reason;
        emit(compact(v));
        return;
    }
    emit(time.substr(11) + " " + slot.config.name + (c.raised ? " RAISE " : " CLEAR ") + c.key +
         (c.state.code.empty() ? "" : " [" + c.state.code + "]") + " " + c.state.name + ": " +
         c.state.text + (reason.empty() ? "" : " (" + reason + ")"));
}

void RoundPrinter::line_state(const std::string& line, const std::string& port, const char* state,
                              const std::string& why) const {
    if (!out_) return;
    const std::string time = time_text_.local();
    if (json_) {
        Json::Value v(Json::objectValue);
        v["type"] = "line";
        v["time"] = time;
        v["line"] = line;
        v["port"] = port;
        v["state"] = state;
        if (!why.empty()) v["reason"] = why;
        emit(compact(v));
        return;
    }
    emit(time.substr(11) + " line " + line + " (" + port + ") " + state +
         (why.empty() ? "" : ": " + why));
}

void RoundPrinter::link_state(const std::string& broker, const char* state,
                              const std::string& why) const {
    if (!json_ || !out_) return;
    Json::Value v(Json::objectValue);
    v["type"] = "link";
    v["time"] = time_text_.local();
    v["broker"] = broker;
    v["state"] = state;
    if (!why.empty()) v["reason"] = why;
    emit(compact(v));
}

void RoundPrinter::round(const DeviceSlot& slot, Outcome outcome,
                         const std::vector<SignalChange>& changes) const {
    if (!out_) return;
    const std::string time = time_text_.local();
    const ShownValues& shown = slot.app.shown;
    const std::vector<SignalChange> active = slot.signals.active();
    const bool report = whole_round(outcome) && !slot.disabled && slot.device->reportFlag != 0;
    const RoundStats& s = slot.app.stats;

    for (const SignalChange& c : changes) signal(slot, time, c, {});
    if (json_) {
        Json::Value v = device_header("round", slot, time);
        v["outcome"] = outcome_name(outcome);
        shown_json(slot, v["values"], v["refused"]);
        v["alarms"] = alarm_keys_json(slot);
        v["age_s"] = age_json(slot);
        v["stats"] = stats_json(s);
        v["line"] = line_json(slot.poller.line);
        if (whole_round(outcome)) v["record"] = hex(slot.controller.published());
        emit(compact(v));
        if (report) emit(compact(device_header("report", slot, time)));
        return;
    }

    const std::string who = time.substr(11) + " " + slot.config.name;
    std::ostringstream line;
    line << who << " " << outcome_name(outcome) << " |";
    for (std::size_t i = 0; i < shown.values.size(); ++i) {
        const KeyValue& r = shown.values[i];
        const std::string& key = slot.config.show[i];
        line << " " << key << "=";
        if (r.value) {
            line << shortest(*r.value);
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
    if (slot.app.ever_completed) line << " | age " << age_json(slot).asInt64() << " s";
    if (report) line << " | the device asks to report this round";
    emit(line.str());
}

}  // namespace monitor
