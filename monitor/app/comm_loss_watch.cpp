#include "monitor/app/comm_loss_watch.h"

#include "monitor/device/comm_loss.h"

namespace monitor {
namespace {

std::string seconds_text(std::chrono::milliseconds ms) {
    const auto tenths = ms.count() / 100;
    return std::to_string(tenths / 10) +
           (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

}  // namespace

void CommLossWatch::arm(DeviceSlot& slot) {
    const auto limit = std::chrono::milliseconds(slot.config.comm_loss_ms);
    slot.watch.timer.expires_after(limit);
    slot.watch.timer.async_wait([this, &slot, limit](const boost::system::error_code& ec) {
        if (!ec && !slot.disabled) set(slot, true, "no round completed for " + seconds_text(limit));
    });
}

void CommLossWatch::completed(DeviceSlot& slot) {
    set(slot, false, {});
    arm(slot);
}

void CommLossWatch::set(DeviceSlot& slot, bool lost, const std::string& reason) {
    slot.watch.lost = lost;
    const std::optional<SignalChange> change =
        slot.signals.set_now(kCommLossKey, {lost, kCommLossCode, kCommLossName, kCommLossText});
    changed_(slot, lost, reason, change);
}

}  // namespace monitor
