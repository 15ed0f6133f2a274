#pragma once

#include <functional>
#include <optional>
#include <string>

#include "monitor/device/device_slot.h"
#include "monitor/device/round_outcome.h"

namespace monitor {

// The host's communication-loss signal of each device.
//
// Raised when no round completed within the device's window (comm_loss_ms)
// and one of its polls failed or went unanswered: a device that only waits
// its turn on a busy line is not lost, and is raised at its first failed
// poll once the window has run out. Raised too when its line goes down or
// when its plug-in is disabled; but a raise first
// waits one poll interval for a completed round, which takes it back: a
// round that completes just after the window ran out, or a line that is back
// at once, raises nothing. A raise is never put off longer than that, and a
// second cause while one waits does not put it off again.
//
// Once raised, it clears when the device has completed kSteadyRounds rounds
// in a row, the last at least one poll interval after the raise. So a raise
// and a clear never go out closer together than one poll interval, and a
// device on a noisy line that still completes rounds shows in its round
// counters and its line's health, not as lost and found again.
//
// Every check is told to `changed` (the upstream link wants each one): a
// completed round, a raise, and each new cause while raised; `change` is set
// only where the signal's state changed. Its timers are the device's own
// (WatchPart), on the host's clock: tests drive it in manual time.
class CommLossWatch {
public:
    using Changed = std::function<void(DeviceSlot& slot, bool lost, const std::string& reason,
                                       const std::optional<SignalChange>& change)>;

    // Completed rounds in a row that clear a raised signal.
    static constexpr unsigned kSteadyRounds = 2;

    explicit CommLossWatch(Changed changed) : changed_(std::move(changed)) {}

    // Starts the device's window from now.
    void arm(DeviceSlot& slot);
    // A polled round of the device ended.
    void round_ended(DeviceSlot& slot, Outcome outcome);
    // The device cannot complete a round now (its line went down).
    void lost(DeviceSlot& slot, const std::string& reason);
    // Its plug-in was disabled: the window ends, the signal is raised for good.
    void disabled(DeviceSlot& slot);
    void stop(DeviceSlot& slot);

private:
    void window_ran_out(DeviceSlot& slot);
    void raise(DeviceSlot& slot);
    void set(DeviceSlot& slot, bool lost, const std::string& reason);

    Changed changed_;
};

}  // namespace monitor
