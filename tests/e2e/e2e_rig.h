#pragma once

#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/history_rows.h"
#include "tests/support/json_reading.h"
#include "tests/support/output_pipe.h"
#include "tests/support/pty_pair.h"

namespace e2e {

// smd-host's JSON lines of one run, and how the run ended.
struct HostRun {
    int exit_code;
    std::vector<Json::Value> lines;

    std::vector<Json::Value> of_type(const std::string& type) const;
};

struct HostSettings {
    unsigned poll_ms = 300;
    // Well above any scheduling stall of a loaded two-core machine: a round
    // must break only where a fault is injected.
    unsigned timeout_ms = 1500;
    unsigned data_id = 4242;
    std::vector<std::string> show;
    Json::Value extra;  // top-level members added to the configuration, e.g. "mqtt"
    Json::Value device_extra;  // members added to the device's entry, e.g. "units"
};

// One virtual cable with the simulated controller on one end and the host
// on the other, in a temporary directory that also holds the host's
// configuration and database.
class Rig {
public:
    Rig();

    // Starts varnok-sim with the scenario file and extra arguments, and
    // waits until it serves.
    void start_simulator(const std::string& scenario, const std::vector<std::string>& extra = {});
    // The same, serving Modbus TCP on a free loopback port instead of on the
    // cable; the host's line then names that gateway.
    void start_modbus_tcp_simulator(const std::string& scenario,
                                    const std::vector<std::string>& extra = {});
    void stop_simulator() { simulator_.reset(); }

    std::string write_config(const HostSettings& settings) const;
    // Runs smd-host --json with the configuration until it ends by itself
    // (it is stopped and the test fails after `limit`).
    HostRun run_host(const std::vector<std::string>& args, std::chrono::seconds limit) const;
    // Starts smd-host --json; the caller waits for lines and stops it.
    std::unique_ptr<test_support::ChildProcess> start_host(
        const std::vector<std::string>& args) const;
    // Starts smd-host --json with its standard output into `out` (a pipe the
    // test reads, or not) and its standard error to err_path().
    std::unique_ptr<test_support::ChildProcess> start_host(const std::vector<std::string>& args,
                                                           test_support::OutputPipe& out) const;
    std::string err_path() const { return file("host.err"); }
    std::vector<Json::Value> host_lines() const;

    std::string file(const std::string& name) const { return cable_.dir() + "/" + name; }
    std::string database() const { return file("history.db"); }
    std::string write_file(const std::string& name, const std::string& text) const;

private:
    void start_simulator_on(const std::string& port, const std::string& scenario,
                            const std::vector<std::string>& extra);

    test_support::PtyPair cable_;
    std::string line_port_ = cable_.a();  // what the host's line names
    std::unique_ptr<test_support::ChildProcess> simulator_;
};

// Starts varnok-sim on the port with the arguments after --port (its stdout to
// `log`) and waits until it serves; throws when it does not within 5 s.
std::unique_ptr<test_support::ChildProcess> launch_simulator(const std::string& port,
                                                             const std::vector<std::string>& args,
                                                             const std::string& log);
// The history table's rows: test_support::history_rows (history_rows.h).
std::vector<unsigned char> cached_record(const std::string& database, unsigned data_id);
std::vector<unsigned char> from_hex(const std::string& hex);

// Every value key of the driver's register table.
std::vector<std::string> all_value_keys();

std::string scenario_path(const std::string& name);
// A scenario of the tests' own, kept beside its record in tests/e2e/records/.
std::string own_scenario_path(const std::string& name);

}  // namespace e2e
