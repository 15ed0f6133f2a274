/*
 * Turns what polling observes into one-line hints for the integrator, passed to say_. Per-device
 * state lives in the slot's hints, so round_ended can count across rounds and warn once, while
 * line_overloaded keeps no state and speaks on every call: saying it once per line is up to the
 * caller.
 */
#include "monitor/app/integrator_hints.h"

#include "monitor/base/time_text.h"
#include "monitor/line/line_poller.h"

namespace monitor {

void IntegratorHints::round_ended(DeviceSlot& slot, Outcome outcome) {
    // A device that has never answered has not been asked this many times in vain by chance.
    constexpr unsigned kSilentRequests = 3;
    HintsPart& hints = slot.hints;
    const std::string who = "device \"" + slot.config.name + "\": ";
    const LinePoller* line = slot.poller.line;
    if (line == nullptr || slot.modbus == nullptr) return;
    const unsigned address = slot.modbus->slave_address();
    // The order of the tests matters: the count goes up only on a timeout from a device not yet
    // heard, and the third such timeout warns. Other outcomes in between do not reset it, so
    // timeout, frame error, timeout, timeout still warns.
    if (outcome == Outcome::Timeout && !slot.poller.heard &&
        ++hints.silent_timeouts >= kSilentRequests && !hints.warned_silent) {
        hints.warned_silent = true;
        say_(who + "no reply from address " + std::to_string(address) + " on " +
             line->config().name + ": check the address, the wiring and the line settings " +
             format_text(line->format()));
    }
    if (outcome == Outcome::FrameError && slot.poller.reply_address != address &&
        !hints.warned_address) {
        hints.warned_address = true;
        say_(who + "replies on " + line->config().name + " come from address " +
             std::to_string(slot.poller.reply_address) + ", not " + std::to_string(address) +
             ": check the address the device is set to");
    }
}

void IntegratorHints::line_overloaded(const LinePoller& line) {
    const LineCapacity& capacity = line.capacity();
    std::string names;
    for (const DeviceSlot* slot : line.devices())
        names += (names.empty() ? "" : ", ") + slot->config.name;
    // duration_cast drops the fraction, so a round of 12.9 ms is reported as 12 ms.
    const auto round_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(capacity.round_cost()).count();
    say_("line " + line.config().name + " (" + format_text(line.format()) + ") is oversubscribed: " +
         std::to_string(line.devices().size()) +
         (line.devices().size() == 1 ? " device (" : " devices (") + names + ") asked every " +
         seconds_text(capacity.asked()) + ", a round taking " + std::to_string(round_ms) +
         " ms; it can hold every " + seconds_text(capacity.holdable()) +
         ": put fewer devices on the line, give them a longer poll_ms, or a higher baud");
}

}  // namespace monitor
