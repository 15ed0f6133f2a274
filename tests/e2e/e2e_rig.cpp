/*
 * Builds the surroundings of an end-to-end test: a simulated controller, a host configuration, the
 * host process and readers for what it leaves behind. A test usually starts a simulator, writes
 * the configuration, runs the host and then looks at its JSON lines or its database. The
 * simulator's start comes before the configuration when Modbus TCP is used, because it changes the
 * port that the configuration names. Files share the rig's one directory under fixed names, so a
 * later run in the same rig replaces the earlier output.
 */
#include "tests/e2e/e2e_rig.h"

#include <json/writer.h>
#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

#include "drivers/varnok/register_map.h"
#include "tests/support/ports.h"

namespace e2e {
namespace {

// Runs a read-only query with ?1 bound to `parameter`, visiting each row.
template <class Visit>
void query(const std::string& database, const char* sql, long long parameter, Visit visit) {
    sqlite3* db = nullptr;
    // Read-only mode does not create a missing file, so a database the host never wrote throws
    // instead of reading as empty. SQLite can hand out a handle even when opening fails, hence the
    // close.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + database);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot query " + database);
    }
    sqlite3_bind_int64(stmt, 1, parameter);
    while (sqlite3_step(stmt) == SQLITE_ROW) visit(stmt);
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// Copies the bytes, as SQLite's pointer is good only until the next step or finalize. An empty
// blob gives a null pointer with length 0 and so an empty vector.
std::vector<unsigned char> blob(sqlite3_stmt* stmt, int column) {
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
    return {bytes, bytes + sqlite3_column_bytes(stmt, column)};
}

}  // namespace

std::vector<Json::Value> HostRun::of_type(const std::string& type) const {
    std::vector<Json::Value> out;
    for (const Json::Value& line : lines) {
        if (line["type"].asString() == type) out.push_back(line);
    }
    return out;
}

Rig::Rig() = default;

std::string Rig::write_file(const std::string& name, const std::string& text) const {
    const std::string path = file(name);
    // The temporary stream closes at the end of this statement, so the text is on file before
    // another process is given the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::unique_ptr<test_support::ChildProcess> launch_simulator(const std::string& port,
                                                             const std::vector<std::string>& args,
                                                             const std::string& log) {
    std::vector<std::string> argv{VARNOK_SIM, "--port", port};
    argv.insert(argv.end(), args.begin(), args.end());
    auto simulator = std::make_unique<test_support::ChildProcess>(argv, log);
    // Waiting for the log text keeps the host from polling a port nobody serves yet. On a throw
    // the unique_ptr releases the process.
    if (!test_support::wait_for_text(log, "serving", std::chrono::seconds(5), simulator.get())) {
        throw std::runtime_error("the simulator did not start serving on " + port);
    }
    return simulator;
}

void Rig::start_simulator(const std::string& scenario, const std::vector<std::string>& extra) {
    start_simulator_on(cable_.b(), scenario, extra);
}

void Rig::start_modbus_tcp_simulator(const std::string& scenario,
                                     const std::vector<std::string>& extra) {
    // Kept in the member for write_config to read; a configuration written earlier would still
    // name the cable.
    line_port_ = "modbus-tcp://127.0.0.1:" + std::to_string(test_support::free_tcp_port());
    start_simulator_on(line_port_, scenario, extra);
}

void Rig::start_simulator_on(const std::string& port, const std::string& scenario,
                             const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--scenario", scenario};
    args.insert(args.end(), extra.begin(), extra.end());
    // A simulator already held is released only once the new one serves, so call stop_simulator
    // first when both would use the cable.
    simulator_ = launch_simulator(port, args, file("simulator.log"));
}

std::string Rig::write_config(const HostSettings& s) const {
    Json::Value device;
    device["name"] = "genset";
    device["line"] = "cable";
    device["plugin"] = VARNOK_SO;
    device["data_id"] = s.data_id;
    device["address"] = 1;
    device["poll_ms"] = s.poll_ms;
    device["thresholds"]["ZET40_battery"]["low"] = 24.0;
    device["thresholds"]["ZET40_battery"]["high"] = 29.5;
    // With nothing to show, the "show" member is absent rather than an empty list.
    for (const std::string& key : s.show) device["show"].append(key);
    // Applied last, so an extra member replaces a default of the same name whole: new "thresholds"
    // drop both battery limits. The top-level extras below work the same way.
    for (const std::string& key : s.device_extra.getMemberNames()) device[key] = s.device_extra[key];

    Json::Value config;
    config["database"] = database();
    config["lines"][0]["name"] = "cable";
    config["lines"][0]["port"] = line_port_;
    config["lines"][0]["timeout_ms"] = s.timeout_ms;
    config["devices"][0] = device;
    for (const std::string& key : s.extra.getMemberNames()) config[key] = s.extra[key];
    return write_file("host.json", Json::writeString(Json::StreamWriterBuilder(), config));
}

std::unique_ptr<test_support::ChildProcess> Rig::start_host(
    const std::vector<std::string>& args) const {
    std::vector<std::string> argv{SMD_HOST, "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<test_support::ChildProcess>(argv, file("host.out"));
}

std::unique_ptr<test_support::ChildProcess> Rig::start_host(const std::vector<std::string>& args,
                                                            test_support::OutputPipe& out) const {
    std::vector<std::string> argv{SMD_HOST, "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto host = std::make_unique<test_support::ChildProcess>(argv, out.child_end(), err_path());
    // The parent's copy must go, or a reader of the pipe would see no end of output after the host
    // exits.
    out.close_child_end();
    return host;
}

std::vector<Json::Value> Rig::host_lines() const {
    return test_support::json_lines(test_support::slurp(file("host.out")));
}

HostRun Rig::run_host(const std::vector<std::string>& args, std::chrono::seconds limit) const {
    auto host = start_host(args);
    std::optional<int> status = host->wait(limit);
    // A negative code marks a host that overran the limit and was stopped. The output is read only
    // after the process has ended, so it is complete.
    const int code = status ? *status : -host->stop();
    return {code, host_lines()};
}

std::vector<unsigned char> cached_record(const std::string& database, unsigned data_id) {
    std::vector<unsigned char> record;
    // Stays empty when the cache has no row for this data_id.
    query(database, "SELECT record FROM cache WHERE data_id = ?1;", data_id,
          [&](sqlite3_stmt* s) { record = blob(s, 0); });
    return record;
}

std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> out;
    // Takes two digits at a time, "0aff" giving 0x0a and 0xff; a single digit left at the end is
    // dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<std::string> all_value_keys() {
    std::vector<std::string> keys;
    for (const RegisterField& f : kRegisterMap) {
        // Rows without a key fill the record but cannot be asked for by name.
        if (!f.key.empty()) keys.emplace_back(f.key);
    }
    return keys;
}

std::string scenario_path(const std::string& name) {
    return std::string(VARNOK_SCENARIOS) + "/" + name;
}

std::string own_scenario_path(const std::string& name) {
    return std::string(E2E_RECORDS) + "/" + name;
}

}  // namespace e2e
