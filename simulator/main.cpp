// varnok-sim: a simulated genset controller on a serial line or Modbus TCP
// (see README.md).
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/parse_number.h"
#include "simulator/rtu_slave.h"
#include "simulator/scenario.h"

namespace {

// Written by the signal handler and passed to serve_rtu by reference. volatile sig_atomic_t is a
// type that a handler may portably store to, and the handler does nothing else.
volatile std::sig_atomic_t g_stop = 0;

void request_stop(int) {
    g_stop = 1;
}

constexpr const char* kUsage =
    "usage: varnok-sim --port PATH --scenario FILE [--slave N]... [--scenario-for N FILE]...\n"
    "                  [--fault KIND:EVERY[@START]]... [--delay-ms MS] [--mute-after N]\n"
    "                  [--stamp-rounds] [--paced] [--verbose]\n";

// A command line that cannot be served: one line names the option and value.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// One that is malformed as a whole: the usage follows the line.
struct MalformedError : UsageError {
    using UsageError::UsageError;
};

// Each max passed in must fit in unsigned for the cast to keep the value. Zero is accepted:
// "--mute-after 0" silences every request from the first.
unsigned number(const std::string& option, const std::string& text, unsigned long max) {
    const auto n = parse_unsigned(text, max);
    if (!n)
        throw UsageError(option + " " + text + ": expected an integer up to " +
                         std::to_string(max));
    return static_cast<unsigned>(*n);
}

// Address 0 is the Modbus broadcast address and 247 the highest for a single slave, so neither 0
// nor 248 can be served.
int slave_address(const std::string& option, const std::string& text) {
    const auto n = parse_unsigned(text, 247);
    if (!n || *n == 0) {
        throw UsageError(option + " " + text + ": expected an address from 1 to 247");
    }
    return static_cast<int>(*n);
}

// The options that take no value.
const std::map<std::string, bool SlaveOptions::*> kFlags = {
    {"--verbose", &SlaveOptions::verbose},
    {"--stamp-rounds", &SlaveOptions::stamp_rounds},
    {"--paced", &SlaveOptions::paced},
};

struct CommandLine {
    SlaveOptions options;  // its slaves are filled in once the scenarios are read
    std::string scenario;
    std::vector<int> slaves;  // as given
    std::map<int, std::string> scenario_for;
};

// Reads the options in any order and then checks the rules that span several of them. A repeated
// --port, --scenario, --delay-ms or --mute-after replaces the earlier value, --fault adds a rule
// each time, and a repeated address is refused.
CommandLine parse(int argc, char** argv) {
    CommandLine cl;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Flags are looked up first because everything below takes a value and would swallow the
        // next argument. An unknown option that stands last is therefore reported as missing its
        // value.
        if (const auto flag = kFlags.find(option); flag != kFlags.end()) {
            cl.options.*(flag->second) = true;
            continue;
        }
        if (i + 1 >= argc) throw MalformedError(option + ": missing value");
        const std::string value = argv[++i];
        if (option == "--port") {
            cl.options.port = value;
        } else if (option == "--scenario") {
            cl.scenario = value;
        } else if (option == "--slave") {
            const int address = slave_address(option, value);
            if (std::find(cl.slaves.begin(), cl.slaves.end(), address) != cl.slaves.end()) {
                throw UsageError(option + " " + value + ": given twice");
            }
            cl.slaves.push_back(address);
        } else if (option == "--scenario-for") {
            // This option takes two arguments: value is the address, and the file is the argument
            // after it.
            const int address = slave_address(option, value);
            if (i + 1 >= argc) throw MalformedError(option + " " + value + ": missing file");
            // emplace leaves an existing entry alone and returns false in second, which is how a
            // repeated address is noticed.
            if (!cl.scenario_for.emplace(address, argv[++i]).second) {
                throw UsageError(option + " " + value + ": given twice");
            }
        } else if (option == "--fault") {
            try {
                // parse_fault_rule throws std::invalid_argument, a logic_error that none of main's
                // handlers catch, so it is turned into a UsageError here. Rules keep their
                // command-line order, which decides the one that wins.
                cl.options.faults.add(parse_fault_rule(value));
            } catch (const std::invalid_argument& e) {
                throw UsageError(e.what());
            }
        } else if (option == "--delay-ms") {
            cl.options.delay = std::chrono::milliseconds(number(option, value, 600000));
        } else if (option == "--mute-after") {
            cl.options.faults.mute_after(number(option, value, 1000000000));
        } else {
            throw MalformedError("unknown option " + option);
        }
    }
    if (cl.options.port.empty() || cl.scenario.empty()) {
        throw MalformedError("--port and --scenario are required");
    }
    // These checks wait until the loop is done, because --port may come after the options that
    // depend on it.
    if (!serves_modbus_tcp(cl.options.port)) {
        if (cl.options.faults.uses(Fault::Stale))
            throw UsageError("--fault stale: only with --port modbus-tcp://HOST:PORT");
    } else if (cl.options.paced) {
        throw UsageError("--paced: only on a serial port");
    }
    return cl;
}

// The served addresses, each with its scenario: those given by --slave, or
// else the scenario's "slave" (default 1). --scenario-for replaces the
// scenario of one of them.
std::vector<ServedSlave> served_slaves(const CommandLine& cl) {
    // The common scenario is loaded even when every address has one of its own, so its file must
    // always be readable.
    const Scenario common = load_scenario(cl.scenario);
    std::vector<int> addresses = cl.slaves;
    // value_or supplies address 1 when the scenario names none; the scenario's own number is
    // ignored once --slave is given.
    if (addresses.empty()) addresses.push_back(common.slave.value_or(1));
    for (const auto& own : cl.scenario_for) {
        // An address in --scenario-for does not add a slave, so one that is not in the list is an
        // error rather than a file silently left unused.
        if (std::find(addresses.begin(), addresses.end(), own.first) == addresses.end()) {
            const std::string address = std::to_string(own.first);
            throw UsageError("--scenario-for " + address + ": slave " + address + " is not served");
        }
    }
    std::vector<ServedSlave> served;
    for (const int address : addresses) {
        const auto own = cl.scenario_for.find(address);
        // The address comes from the list, so a "slave" number in a replacement scenario does not
        // change where it is served.
        served.push_back(
            {address, own == cl.scenario_for.end() ? common : load_scenario(own->second)});
    }
    return served;
}

void on_signal(int signal) {
    // The braces zero sa_flags, so SA_RESTART is off and a blocking call such as read fails with
    // EINTR instead of resuming, which lets the stop flag be noticed.
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl;
    try {
        cl = parse(argc, argv);
        // Needs the complete command line, so it follows parse; its errors share exit status 2
        // with those of parse.
        cl.options.slaves = served_slaves(cl);
    } catch (const MalformedError& e) {
        // MalformedError derives from UsageError, so its handler must come first or the usage text
        // would never be printed.
        std::cerr << "varnok-sim: " << e.what() << '\n' << kUsage;
        return 2;
    } catch (const UsageError& e) {
        std::cerr << "varnok-sim: " << e.what() << '\n';
        return 2;
    } catch (const ScenarioError& e) {
        std::cerr << "varnok-sim: " << e.what() << '\n';
        return 2;
    }
    // Installed only after the scenarios are loaded; until then the signals keep the disposition
    // the process started with.
    on_signal(SIGTERM);
    on_signal(SIGINT);
    try {
        serve_rtu(cl.options, g_stop);
    } catch (const std::runtime_error& e) {
        std::cerr << "varnok-sim: " << e.what() << '\n';
        // Status 1 means that serving failed, while 2 means that the command line or a scenario
        // was refused before serving began.
        return 1;
    }
    return 0;
}
