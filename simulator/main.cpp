// varnok-sim: a simulated genset controller on a serial line (see README.md).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "simulator/parse_number.h"
#include "simulator/rtu_slave.h"
#include "simulator/scenario.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void request_stop(int) { g_stop = 1; }

constexpr const char* kUsage =
    "usage: varnok-sim --port PATH --scenario FILE [--slave N] [--fault KIND:EVERY]...\n"
    "                  [--delay-ms MS] [--mute-after N] [--verbose]\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

unsigned number(const std::string& option, const std::string& text, unsigned long max) {
    const auto n = parse_unsigned(text, max);
    if (!n) throw UsageError(option + " " + text + ": expected an integer up to " + std::to_string(max));
    return static_cast<unsigned>(*n);
}

struct CommandLine {
    SlaveOptions slave;
    std::string scenario;
    bool slave_given = false;
};

CommandLine parse(int argc, char** argv) {
    CommandLine cl;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--verbose") {
            cl.slave.verbose = true;
            continue;
        }
        if (i + 1 >= argc) throw UsageError(option + ": missing value");
        const std::string value = argv[++i];
        if (option == "--port") {
            cl.slave.port = value;
        } else if (option == "--scenario") {
            cl.scenario = value;
        } else if (option == "--slave") {
            cl.slave.slave = static_cast<int>(number(option, value, 247));
            cl.slave_given = true;
        } else if (option == "--fault") {
            try {
                cl.slave.faults.add(parse_fault_rule(value));
            } catch (const std::invalid_argument& e) {
                throw UsageError(e.what());
            }
        } else if (option == "--delay-ms") {
            cl.slave.delay = std::chrono::milliseconds(number(option, value, 600000));
        } else if (option == "--mute-after") {
            cl.slave.faults.mute_after(number(option, value, 1000000000));
        } else {
            throw UsageError("unknown option " + option);
        }
    }
    if (cl.slave.port.empty() || cl.scenario.empty()) {
        throw UsageError("--port and --scenario are required");
    }
    return cl;
}

void on_signal(int signal) {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl;
    Scenario scenario;
    try {
        cl = parse(argc, argv);
        scenario = load_scenario(cl.scenario);
    } catch (const UsageError& e) {
        std::cerr << "varnok-sim: " << e.what() << '\n' << kUsage;
        return 2;
    } catch (const ScenarioError& e) {
        std::cerr << "varnok-sim: " << e.what() << '\n';
        return 2;
    }
    if (!cl.slave_given && scenario.slave) cl.slave.slave = *scenario.slave;
    on_signal(SIGTERM);
    on_signal(SIGINT);
    try {
        ScenarioPlayer player(std::move(scenario));
        serve_rtu(cl.slave, player, g_stop);
    } catch (const std::runtime_error& e) {
        std::cerr << "varnok-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
