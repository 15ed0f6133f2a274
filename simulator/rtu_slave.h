#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "simulator/fault_plan.h"
#include "simulator/scenario.h"

// One slave address on the line and the scenario it plays.
struct ServedSlave {
    int address = 1;
    Scenario scenario;
};

struct SlaveOptions {
    std::string port;  // a serial device, or modbus-tcp://HOST:PORT to listen on
    std::vector<ServedSlave> slaves;  // distinct addresses, at least one
    // Applied to each address over its own count of requests.
    FaultPlan faults;
    std::chrono::milliseconds delay{1500};
    bool stamp_rounds = false;  // see round_stamp.h
    // Replies at the line speed after the gap between frames (line_pacing.h).
    bool paced = false;
    bool verbose = false;
};

// True for a port that names a Modbus TCP listening address.
bool serves_modbus_tcp(const std::string& port);

// Answers Modbus RTU requests to the served addresses on the port at 9600 8N1
// (or Modbus TCP requests, unit id as the address, from one master at a time),
// each from its own registers, until `stop` becomes non-zero. Requests to any
// other address go unanswered. Throws std::runtime_error when the port cannot
// be opened (or listened on) or fails.
void serve_rtu(const SlaveOptions& options, const volatile std::sig_atomic_t& stop);
