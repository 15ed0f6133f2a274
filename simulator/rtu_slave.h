#pragma once

#include <chrono>
#include <csignal>
#include <string>

#include "simulator/fault_plan.h"
#include "simulator/scenario.h"

struct SlaveOptions {
    std::string port;
    int slave = 1;
    FaultPlan faults;
    std::chrono::milliseconds delay{1500};
    bool verbose = false;
};

// Answers Modbus RTU requests on the port at 9600 8N1 from the player's
// registers until `stop` becomes non-zero. Throws std::runtime_error when the
// port cannot be opened or fails.
void serve_rtu(const SlaveOptions& options, ScenarioPlayer& player,
               const volatile std::sig_atomic_t& stop);
