/*
 * Decides when a device counts as lost, using two timers per device. The window timer runs from
 * the last completed round; when it runs out on a device with failed polls, lost starts the settle
 * timer, and raise sets the signal when that expires. Completed rounds restart the window,
 * withdraw a waiting raise and gradually clear a raised signal. Every result passes through set,
 * which updates the signal and notifies the owner. The handlers hold references to the slot, so it
 * must not move or go away while they are pending.
 */
#include "monitor/app/comm_loss_watch.h"

#include "monitor/base/time_text.h"
#include "monitor/device/comm_loss.h"

namespace monitor {
namespace {

std::chrono::milliseconds poll_interval(const DeviceSlot& slot) {
    return std::chrono::milliseconds(slot.config.poll_ms);
}

}  // namespace

void CommLossWatch::arm(DeviceSlot& slot) {
    const auto limit = std::chrono::milliseconds(slot.config.comm_loss_ms);
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error code and
    // does nothing.
    slot.watch.timer.expires_after(limit);
    slot.watch.timer.async_wait([this, &slot](const boost::system::error_code& ec) {
        if (!ec && !slot.disabled) window_ran_out(slot);
    });
}

// A device already lost stays so; one that has only waited its turn is
// judged by its next poll.
void CommLossWatch::window_ran_out(DeviceSlot& slot) {
    WatchPart& w = slot.watch;
    if (!w.lost && !w.failed_since_completed) {
        // Remembered for round_ended, which calls back here at the next failed poll; the timer
        // itself is not restarted.
        w.window_out = true;
        return;
    }
    w.window_out = false;
    lost(slot, "no round completed for " +
                   seconds_text(std::chrono::milliseconds(slot.config.comm_loss_ms)));
}

void CommLossWatch::round_ended(DeviceSlot& slot, Outcome outcome) {
    WatchPart& w = slot.watch;
    if (outcome != Outcome::Completed) {
        if (whole_round(outcome)) return;  // restored from the cache: no poll
        // A single failure breaks the run, so the rounds that clear the signal must be
        // consecutive.
        w.completed_since_raise = 0;
        w.failed_since_completed = true;
        if (w.window_out) window_ran_out(slot);
        return;
    }
    w.failed_since_completed = false;
    w.window_out = false;
    // A raise still waiting goes nowhere; the window starts over.
    w.raise_pending = false;
    w.settle.cancel();
    arm(slot);
    if (!w.lost) {
        set(slot, false, {});
        return;
    }
    ++w.completed_since_raise;
    // With a 1000 ms poll interval, rounds completed 300 and 800 ms after the raise leave it up; a
    // third at 1300 ms clears it.
    const bool steady = w.completed_since_raise >= kSteadyRounds &&
                        HostClock::now() - w.raised_at >= poll_interval(slot);
    set(slot, !steady, steady ? std::string() : w.reason);
}

void CommLossWatch::lost(DeviceSlot& slot, const std::string& reason) {
    WatchPart& w = slot.watch;
    // Updated even while a raise is waiting, so the raise reports the latest cause.
    w.reason = reason;
    if (w.lost) {
        // A new cause while raised also restarts the count of completed rounds.
        w.completed_since_raise = 0;
        set(slot, true, reason);
        return;
    }
    if (w.raise_pending) return;  // it keeps its time
    w.raise_pending = true;
    w.settle.expires_after(poll_interval(slot));
    w.settle.async_wait([this, &slot](const boost::system::error_code& ec) {
        // The flag is needed besides the error code: cancel cannot recall a handler that is
        // already queued with success.
        if (!ec && slot.watch.raise_pending) raise(slot);
    });
}

void CommLossWatch::disabled(DeviceSlot& slot) {
    // Only the window stops; the settle timer must still run for the signal to be raised.
    slot.watch.timer.cancel();
    lost(slot, "plug-in disabled");
}

void CommLossWatch::stop(DeviceSlot& slot) {
    slot.watch.timer.cancel();
    slot.watch.settle.cancel();
    slot.watch.raise_pending = false;
}

void CommLossWatch::raise(DeviceSlot& slot) {
    WatchPart& w = slot.watch;
    w.raise_pending = false;
    w.raised_at = HostClock::now();
    w.completed_since_raise = 0;
    set(slot, true, w.reason);
}

void CommLossWatch::set(DeviceSlot& slot, bool lost, const std::string& reason) {
    slot.watch.lost = lost;
    // Empty when the signal already had this state; the callback is still told.
    const std::optional<SignalChange> change =
        slot.signals.set_now(kCommLossKey, {lost, kCommLossCode, kCommLossName, kCommLossText});
    changed_(slot, lost, reason, change);
}

}  // namespace monitor
