#pragma once

#include "monitor/device/signal_engine.h"

namespace monitor {

// The host's own signal for a device it cannot reach. Driver keys are plain
// identifiers and driver codes five digits, so neither can collide with it.
inline constexpr const char* kCommLossKey = "host.comm_lost";
inline constexpr const char* kCommLossCode = "H0001";
inline constexpr const char* kCommLossName = "通信中断";
inline constexpr const char* kCommLossText = "设备通信中断";

}  // namespace monitor
