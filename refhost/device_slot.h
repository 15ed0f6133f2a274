#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "host/sp_modbus.h"
#include "refhost/history_db.h"
#include "refhost/host_config.h"
#include "refhost/signal_engine.h"

namespace refhost {

class LinePoller;

struct RoundStats {
    unsigned completed = 0;  // polled rounds that ran to the end
    unsigned restored = 0;   // rounds completed from the cache at start
    unsigned broken = 0;     // timeouts + frame errors + exceptions + ignored replies
    unsigned timeouts = 0;
    unsigned frame_errors = 0;  // CRC, length, address or function mismatch
    unsigned exceptions = 0;    // Modbus exception replies
    unsigned ignored = 0;       // valid replies the driver did not take
};

// Everything the host keeps for one configured controller.
struct DeviceSlot {
    DeviceSlot(boost::asio::io_context& io, DeviceConfig cfg, std::unique_ptr<SMDSPDevice> dev,
               SPModbus& master)
        : config(std::move(cfg)),
          device(std::move(dev)),
          modbus(master),
          signals(config.thresholds),
          poll_timer(io) {}

    DeviceConfig config;
    std::unique_ptr<SMDSPDevice> device;
    SPModbus& modbus;  // the same object as device, seen as the Modbus master
    SignalEngine signals;
    RoundStats stats;
    Record published;  // the last record the device published
    bool published_in_round = false;
    LinePoller* line = nullptr;
    boost::asio::steady_timer poll_timer;
    bool queued = false;
};

}  // namespace refhost
