// The host under faults, one row per fault. Each row runs the host with two
// devices: the faulted one alone on its line, and a witness on another line
// that must not notice. Each has its own simulated controller, which stamps
// the round number into every block it serves. Once both devices have
// completed a few rounds the fault is put in, held until the host shows it
// and for kHold more, then taken away. Each row then checks the
// witness's pace, what the faulted device's communication-loss signal did,
// how soon the device came back, that the history holds exactly the
// published records, that no record mixes two polls, and that the host's
// memory stayed flat.
//
// A plug-in asking for line speed 0 is refused at start, before any line
// opens: BadConfigE2e ("line speed 0") in bad_config_e2e_test.cpp covers it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/writer.h>
#include <sqlite3.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "drivers/varnok/register_map.h"
#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/expected_record.h"
#include "tests/e2e/fault_rig.h"
#include "tests/e2e/status_rig.h"
#include "tests/support/host_lines.h"
#include "tests/support/ports.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using Line = e2e::OutputTail::Line;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr unsigned kPollMs = 300;
constexpr unsigned kTimeoutMs = 400;
// The witness is judged by its pace; a scheduling stall must not break its rounds.
constexpr unsigned kWitnessTimeoutMs = 1500;
constexpr unsigned kCommLossMs = 1500;
// The shortest window the witness's line allows: three reply timeouts.
constexpr unsigned kWitnessCommLossMs = 3 * kWitnessTimeoutMs;
constexpr unsigned kReconnectMinMs = 200;
constexpr unsigned kReconnectMaxMs = 1000;
constexpr unsigned kWitnessId = 1001;
constexpr unsigned kFaultedId = 1002;
constexpr const char* kFaultedLine = "faulted-line";
constexpr const char* kWitnessLine = "witness-line";
// How late a loaded two-core machine may be on top of any bound.
constexpr milliseconds kSlack = 2000ms;
// A fault stays this long after the host shows it: a line is reopened in
// vain until its delay has grown to the maximum, a stalled one stalls again.
constexpr milliseconds kHold = 2500ms;
// For what must happen at all, whenever it does.
constexpr auto kPatience = 15s;
constexpr unsigned kWarmRounds = 3;
constexpr long kRssSlackKib = 2048;
// AddressSanitizer keeps freed blocks in quarantine on purpose, so the host's
// resident set grows there without a leak: memory is judged without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeMemory = false;
#elif defined(__has_feature)
constexpr bool kJudgeMemory = !__has_feature(address_sanitizer);
#else
constexpr bool kJudgeMemory = true;
#endif
constexpr std::size_t kStoreBytes = std::size_t{8} << 20;
// The fault plug-in's device throws on this call plus one: seven replies make
// a steady round, so the fault comes three rounds after the warm-up, while
// the test watches for it.
constexpr unsigned kThrowAfter = 7 * (kWarmRounds + 3);
constexpr const char* kCommLost = "host.comm_lost";

Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value out(Json::objectValue);
    for (const auto& [key, value] : members) out[key] = value;
    return out;
}

Json::Value line_config(const std::string& name, const std::string& port, unsigned timeout_ms) {
    return object({{"name", name},
                   {"port", port},
                   {"timeout_ms", timeout_ms},
                   {"reconnect_min_ms", kReconnectMinMs},
                   {"reconnect_max_ms", kReconnectMaxMs},
                   {"connect_timeout_ms", 1000}});
}

// `comm_loss_ms` 0 leaves the host's default window.
Json::Value device_config(const std::string& name, const std::string& line, unsigned data_id,
                          unsigned address, unsigned comm_loss_ms = kCommLossMs,
                          unsigned poll_ms = kPollMs) {
    Json::Value show(Json::arrayValue);
    for (const char* key : {"l1_n", "rpm", "battery_voltage"}) show.append(key);
    Json::Value device = object({{"name", name},
                                 {"line", line},
                                 {"plugin", VARNOK_SO},
                                 {"data_id", data_id},
                                 {"address", address},
                                 {"poll_ms", poll_ms},
                                 {"show", show}});
    if (comm_loss_ms != 0) device["comm_loss_ms"] = comm_loss_ms;
    return device;
}

std::unique_ptr<test_support::ChildProcess> launch_host(
    const std::string& config_path, const std::string& out, const std::string& err,
    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{SMD_HOST, "--json", "--config", config_path};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<test_support::ChildProcess>(argv, out, err);
}

std::string write_json(const std::string& path, const Json::Value& value) {
    std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), value);
    return path;
}

bool is_round(const Line& l, unsigned data_id) {
    return l.json["type"] == "round" && l.json["data_id"].asUInt() == data_id;
}
bool is_completed(const Line& l, unsigned data_id) {
    return is_round(l, data_id) && l.json["outcome"] == "completed";
}
bool is_comm_loss(const Line& l, unsigned data_id) {
    return l.json["type"] == "signal" && l.json["key"] == kCommLost &&
           l.json["data_id"].asUInt() == data_id;
}
bool is_line_event(const Line& l, const char* line) {
    return l.json["type"] == "line" && l.json["line"] == line;
}

std::vector<const Line*> select(const std::vector<Line>& lines,
                                const std::function<bool(const Line&)>& wanted) {
    std::vector<const Line*> out;
    for (const Line& l : lines) {
        if (wanted(l)) out.push_back(&l);
    }
    return out;
}

// The history holds exactly the records the device published, in order, as
// many as the host counted.
void expect_history_is_the_published_records(const std::vector<Line>& lines,
                                             const std::string& database, unsigned data_id) {
    SCOPED_TRACE("data id " + std::to_string(data_id));
    std::vector<std::vector<unsigned char>> published;
    unsigned counted = 0;
    for (const Line* l : select(lines, [&](const Line& x) { return is_round(x, data_id); })) {
        if (l->json.isMember("record"))
            published.push_back(e2e::from_hex(l->json["record"].asString()));
        const Json::Value& stats = l->json["stats"];
        counted = stats["completed"].asUInt() + stats["restored"].asUInt();
    }
    EXPECT_EQ(published.size(), counted) << "published rounds against the host's own count";
    std::vector<std::vector<unsigned char>> stored;
    for (const test_support::HistoryRow& row : test_support::history_rows(database)) {
        if (row.data_id == data_id) stored.push_back(row.record);
    }
    ASSERT_EQ(stored.size(), published.size()) << "history rows against published rounds";
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i], published[i]) << "history row " << i + 1;
    }
}

// Every completed record of the device carries one round number throughout.
void expect_no_record_mixes_polls(const std::vector<Line>& lines, unsigned data_id) {
    for (const Line* l : select(lines, [&](const Line& x) { return is_completed(x, data_id); })) {
        const auto record = e2e::from_hex(l->json["record"].asString());
        ASSERT_EQ(record.size(), sizeof(Varnok_Data_t));
        const std::vector<unsigned> stamps = round_stamps(record);
        EXPECT_NE(stamps.front(), 0U) << "an unstamped record";
        EXPECT_EQ(std::count(stamps.begin(), stamps.end(), stamps.front()),
                  static_cast<long>(stamps.size()))
            << "data id " << data_id << " published a record mixing rounds "
            << ::testing::PrintToString(stamps);
    }
}

// Completed rounds seen in [from, to]: about one per poll interval, even on
// a loaded machine not fewer than 60 % of them, and never more.
unsigned expect_kept_pace(const std::vector<Line>& lines, unsigned data_id, Clock::time_point from,
                          Clock::time_point to) {
    const auto in_window = select(lines, [&](const Line& l) {
        return is_completed(l, data_id) && l.seen >= from && l.seen <= to;
    });
    const auto count = static_cast<long>(in_window.size());
    const long expected = duration_cast<milliseconds>(to - from).count() / kPollMs;
    EXPECT_GE(count, expected * 6 / 10 - 1)
        << "data id " << data_id << " completed " << count << " rounds in " << expected << " polls";
    EXPECT_LE(count, expected + 2) << "data id " << data_id << " polled too often";
    return static_cast<unsigned>(count);
}

// The two devices' controllers, whatever stands between the faulted one and
// the host, and the host itself. Members go in reverse: the host first, the
// cables last.
// How the host reaches the faulted controller.
enum class Via { Cable, RtuGateway, ModbusTcp };

struct Bench {
    explicit Bench(Via via_)
        : faulted(simulator_args(), via_ == Via::ModbusTcp ? e2e::Wire::ModbusTcp : e2e::Wire::Serial),
          via(via_) {
        std::filesystem::create_directories(store_dir());
        if (via == Via::RtuGateway) {
            gateway_port = test_support::free_tcp_port();
            start_gateway();
        }
    }
    ~Bench() {
        host.reset();
        if (held >= 0) close(held);
    }

    std::string store_dir() const { return faulted.file("store"); }
    std::string database() const { return store_dir() + "/history.db"; }
    void start_gateway() {
        gateway.emplace(gateway_port, faulted.port(), faulted.file("gateway.log"));
    }

    void start_host(const std::function<void(Json::Value&)>& configure) {
        const std::string faulted_port =
            via == Via::RtuGateway ? "tcp://127.0.0.1:" + std::to_string(gateway_port) : faulted.port();
        Json::Value config;
        config["database"] = database();
        config["lines"].append(line_config(kWitnessLine, witness.port(), kWitnessTimeoutMs));
        config["lines"].append(line_config(kFaultedLine, faulted_port, kTimeoutMs));
        config["devices"].append(
            device_config("witness", kWitnessLine, kWitnessId, 1, kWitnessCommLossMs));
        Json::Value device = device_config("faulted", kFaultedLine, kFaultedId, 1);
        if (configure) configure(device);
        config["devices"].append(device);
        host = launch_host(write_json(faulted.file("host.json"), config), out_path(), err_path());
    }

    std::string out_path() const { return faulted.file("host.out"); }
    std::string err_path() const { return faulted.file("host.err"); }

    static std::vector<std::string> simulator_args() {
        return {"--scenario", e2e::scenario_path("steady.json"), "--stamp-rounds"};
    }

    e2e::Controller witness{simulator_args()};
    e2e::Controller faulted;
    const Via via;
    unsigned short gateway_port = 0;
    std::optional<e2e::Gateway> gateway;
    std::optional<e2e::SilentListener> silent;
    unsigned silent_accepted = 0;
    std::optional<e2e::MemoryMount> store;
    std::vector<std::unique_ptr<e2e::Unwritable>> unwritable;  // writable again when cleared
    int held = -1;          // the host's end of the faulted cable, as the test opened it
    std::string fault_log;  // the faulted simulator's log while the fault lasted
    std::unique_ptr<test_support::ChildProcess> host;
    e2e::OutputTail out{out_path(), true};
    e2e::OutputTail err{err_path(), false};
};

// What the fault does to the faulted device, and so how a row judges it.
enum class Effect {
    CommLoss,        // its rounds stop: communication loss raised, cleared once it is back
    StoreOutage,     // its rounds go on; the store fails, recovers and loses nothing
    PluginDisabled,  // its plug-in threw: disabled for good, communication loss stays raised
    RepliesDropped,  // its rounds go on; stray replies are counted and none is delivered
};

struct Row {
    using Step = std::function<void(Bench&)>;
    const char* name;
    Effect effect;
    Via via;
    const char* raise_reason;    // found in the communication-loss raise's reason; nullptr: any
    const char* broken_outcome;  // an outcome the faulted device's rounds must show; nullptr: none
    bool line_goes_down;
    Step before_host;  // may be empty, as may the next two
    Step inject;
    Step remove;
    std::function<void(Json::Value& device)> configure;
    // The host's standard error, one expected piece per line, in order.
    std::function<std::vector<std::string>(const Bench&)> stderr_lines;
    Step also;  // the row's own checks, after the run
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::vector<std::string> quiet_stderr(const Bench&) {
    return {};
}

void set_output_flow(const Bench& b, int action) {
    if (tcflow(b.held, action) != 0) throw std::runtime_error("tcflow failed on the held port");
}

// Every reply to a request reading from `start` comes 2.5 timeouts late. The
// simulator's own log tells which requests it delayed.
Row late_reply_row(const char* name, unsigned start) {
    const std::string rule = "delay:1@" + std::to_string(start);
    return {name,
            Effect::CommLoss,
            Via::Cable,
            "no round completed",
            "timeout",
            false,
            {},
            [rule](Bench& b) {
                b.faulted.restart_simulator({"--fault", rule, "--delay-ms",
                                             std::to_string(kTimeoutMs * 5 / 2), "--verbose"});
            },
            [](Bench& b) {
                b.fault_log = b.faulted.simulator_log();
                b.faulted.restart_simulator();
            },
            {},
            quiet_stderr,
            [start](Bench& b) {
                std::istringstream log(b.fault_log);
                unsigned delayed = 0;
                for (std::string line; std::getline(log, line);) {
                    if (line.find("fault delay") == std::string::npos) continue;
                    ++delayed;
                    EXPECT_NE(line.find(" start " + std::to_string(start) + " "), std::string::npos)
                        << line;
                }
                EXPECT_GE(delayed, 1U) << "no reply was delayed";
            }};
}

const Row kRows[] = {
    {"LineRemovedAndRestored",
     Effect::CommLoss,
     Via::Cable,
     "line down",
     nullptr,
     true,
     {},
     [](Bench& b) { b.faulted.unplug(); },
     [](Bench& b) { b.faulted.plug_in(); },
     {},
     quiet_stderr,
     {}},
    {"GatewayClosedAndRestarted",
     Effect::CommLoss,
     Via::RtuGateway,
     "line down",
     nullptr,
     true,
     {},
     [](Bench& b) { b.gateway.reset(); },
     [](Bench& b) { b.start_gateway(); },
     {},
     quiet_stderr,
     {}},
    // The real gateway gives way to one that takes the connection and never
    // reads; then that one is closed, connection and all, and the real one is back.
    {"GatewayThatNeverReads",
     Effect::CommLoss,
     Via::RtuGateway,
     "line down",
     "timeout",
     true,
     {},
     [](Bench& b) {
         b.gateway.reset();
         b.silent.emplace(b.gateway_port);
     },
     [](Bench& b) {
         b.silent_accepted = b.silent->accepted();
         b.silent.reset();
         b.start_gateway();
     },
     {},
     quiet_stderr,
     [](Bench& b) {
         EXPECT_GE(b.silent_accepted, 1U) << "the host never reached the silent gateway";
     }},
    // The test holds the host's end of the cable from before the host starts
    // and stops that terminal's output: the host's writes stall.
    {"FarEndStopsReading",
     Effect::CommLoss,
     Via::Cable,
     nullptr,
     "write stalled",
     true,
     [](Bench& b) {
         b.held = open(b.faulted.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
         if (b.held < 0) throw std::runtime_error("cannot open " + b.faulted.port());
     },
     [](Bench& b) { set_output_flow(b, TCOOFF); },
     [](Bench& b) { set_output_flow(b, TCOON); },
     {},
     quiet_stderr,
     {}},
    // A Modbus TCP gateway closes, listener and connection, and listens again
    // at the same port.
    {"ModbusTcpGatewayClosedAndRestarted",
     Effect::CommLoss,
     Via::ModbusTcp,
     "line down",
     nullptr,
     true,
     {},
     [](Bench& b) { b.faulted.unplug(); },
     [](Bench& b) { b.faulted.plug_in(); },
     {},
     quiet_stderr,
     {}},
    // From the start, each reply to the measurement block follows a copy of
    // the one before it, old transaction id and all: it carries the previous
    // round's stamp, so a record holding it would mix two polls. Each is
    // counted and dropped; no round breaks.
    {"ModbusTcpLateReplyWithAnOldTransactionId",
     Effect::RepliesDropped,
     Via::ModbusTcp,
     nullptr,
     nullptr,
     false,
     [](Bench& b) {
         b.faulted.restart_simulator({"--fault", "stale:1@" + std::to_string(kPollBlocks[0].start),
                                      "--verbose"});
     },
     {},
     {},
     {},
     quiet_stderr,
     [](Bench& b) {
         std::istringstream log(b.faulted.simulator_log());
         long stale = 0;
         for (std::string line; std::getline(log, line);) stale += line.find("fault stale") != std::string::npos;
         const auto rounds = select(b.out.lines(), [](const Line& l) { return is_round(l, kFaultedId); });
         ASSERT_FALSE(rounds.empty());
         const long unmatched = rounds.back()->json["line"]["unmatched_replies"].asInt64();
         // The first stale request had nothing to repeat; one more may have
         // come after the host's last round line.
         EXPECT_GE(unmatched, 1) << "no stale reply was counted";
         EXPECT_LE(unmatched, stale - 1) << stale << " stale replies sent";
         EXPECT_GE(unmatched, stale - 2) << stale << " stale replies sent";
     }},
    late_reply_row("LateReplyToTheMeasurements", kPollBlocks[0].start),
    late_reply_row("LateReplyToAnAlarmText", kAlarmListStart),
    {"DatabaseFullThenRoomAgain",
     Effect::StoreOutage,
     Via::Cable,
     nullptr,
     nullptr,
     false,
     [](Bench& b) { b.store.emplace(b.store_dir(), kStoreBytes); },
     [](Bench& b) { b.store->fill(); },
     [](Bench& b) { b.store->resize(2 * kStoreBytes); },
     {},
     [](const Bench& b) -> std::vector<std::string> {
         return {"database " + b.database() + ": cannot be written",
                 "database " + b.database() + ": writable again"};
     },
     {}},
    // The database's folder and every file in it made immutable (chattr +i):
    // every write refused, through the descriptors the host holds as well,
    // root's included. A "-shm" index mapped into memory made this end the
    // host with SIGBUS; held exclusively, the host has none and only fails
    // its commits. Needs ext4 or another file system that checks the
    // attribute on open files (skipped otherwise) and root.
    {"DatabaseFolderAndFileMadeUnwritableThenWritableAgain",
     Effect::StoreOutage,
     Via::Cable,
     nullptr,
     nullptr,
     false,
     [](Bench& b) { e2e::require_unwritable_refuses_open_files(b.store_dir()); },
     [](Bench& b) {
         EXPECT_FALSE(std::filesystem::exists(b.database() + "-shm"))
             << "a shared-memory index beside the database";
         for (const auto& entry : std::filesystem::directory_iterator(b.store_dir()))
             b.unwritable.push_back(std::make_unique<e2e::Unwritable>(entry.path().string()));
         b.unwritable.push_back(std::make_unique<e2e::Unwritable>(b.store_dir()));
     },
     [](Bench& b) { b.unwritable.clear(); },
     {},
     [](const Bench& b) -> std::vector<std::string> {
         return {"database " + b.database() + ": cannot be written",
                 "database " + b.database() + ": writable again"};
     },
     {}},
    // Never removed: the device stays disabled.
    {"PluginThrows",
     Effect::PluginDisabled,
     Via::Cable,
     "plug-in disabled",
     "plug-in fault",
     false,
     {},
     {},
     {},
     [](Json::Value& device) {
         device["plugin"] = FAULT_PLUGIN_SO;
         device["settings"]["fault"]["throw_in"] = "process_payload";
         device["settings"]["fault"]["after"] = kThrowAfter;
     },
     [](const Bench&) -> std::vector<std::string> {
         return {std::string("smd-host: plug-in ") + FAULT_PLUGIN_SO +
                 ": device \"faulted\": process_payload threw: injected fault in "
                 "process_payload; device disabled"};
     },
     {}},
};

class FaultMatrix : public ::testing::TestWithParam<Row> {};

// Waits until the host shows the fault.
bool fault_shows(Bench& b, const Row& row, std::size_t from, Clock::time_point deadline) {
    const auto seen = [&](const e2e::OutputTail::Match& match) {
        return b.out.wait_for(match, deadline, from).has_value();
    };
    if (row.effect == Effect::RepliesDropped) {
        return seen([](const Line& l) {
            return is_round(l, kFaultedId) && l.json["line"]["unmatched_replies"].asUInt() >= 1;
        });
    }
    if (row.effect == Effect::StoreOutage) {
        return b.err
            .wait_for(
                [](const Line& l) { return l.text.find("cannot be written") != std::string::npos; },
                deadline)
            .has_value();
    }
    return seen([](const Line& l) {
               return is_comm_loss(l, kFaultedId) && l.json["change"] == "raise";
           }) &&
           (row.broken_outcome == nullptr || seen([&](const Line& l) {
                return is_round(l, kFaultedId) && l.json["outcome"] == row.broken_outcome;
            })) &&
           (!row.line_goes_down || seen([](const Line& l) {
               return is_line_event(l, kFaultedLine) && l.json["state"] == "down";
           }));
}

// How long after the removal the faulted device was back: its first
// completed round, or the store's recovery line.
std::optional<milliseconds> wait_recovered(Bench& b, const Row& row, std::size_t from,
                                           Clock::time_point removed) {
    const auto deadline = removed + kPatience;
    std::optional<Clock::time_point> back;
    if (row.effect == Effect::CommLoss) {
        if (const auto i = b.out.wait_for([](const Line& l) { return is_completed(l, kFaultedId); },
                                          deadline, from)) {
            back = b.out.lines()[*i].seen;
        }
    } else if (row.effect == Effect::StoreOutage) {
        if (const auto i = b.err.wait_for(
                [](const Line& l) { return l.text.find("writable again") != std::string::npos; },
                deadline)) {
            back = b.err.lines()[*i].seen;
        }
    }
    if (!back) return std::nullopt;
    return duration_cast<milliseconds>(*back - removed);
}

void expect_comm_loss_signals(const Bench& b, const Row& row, std::size_t injected_at,
                              std::size_t removed_at) {
    const auto& lines = b.out.lines();
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_comm_loss(lines[i], kFaultedId)) at.push_back(i);
    }
    if (row.effect == Effect::StoreOutage || row.effect == Effect::RepliesDropped) {
        EXPECT_TRUE(at.empty()) << "communication loss raised while the rounds went on";
        return;
    }
    const std::size_t wanted = row.effect == Effect::CommLoss ? 2 : 1;
    ASSERT_EQ(at.size(), wanted) << "communication-loss changes of the faulted device";
    const Json::Value& raise = lines[at[0]].json;
    EXPECT_EQ(raise["change"], "raise");
    EXPECT_EQ(raise["code"], "H0001");
    EXPECT_GE(at[0], injected_at) << "raised before the fault";
    if (row.raise_reason != nullptr) {
        EXPECT_NE(raise["reason"].asString().find(row.raise_reason), std::string::npos)
            << raise["reason"];
    }
    if (row.effect != Effect::CommLoss) return;
    EXPECT_LT(at[0], removed_at) << "raised only after the fault was removed";
    EXPECT_EQ(lines[at[1]].json["change"], "clear");
    EXPECT_GE(at[1], removed_at) << "cleared while the fault lasted";
    // The clear comes with the round that completes.
    const auto next = std::find_if(lines.begin() + static_cast<long>(at[1]), lines.end(),
                                   [](const Line& l) { return is_round(l, kFaultedId); });
    ASSERT_NE(next, lines.end());
    EXPECT_EQ(next->json["outcome"], "completed") << next->text;
}

// The time between the faulted device's last two rounds before line `before`.
milliseconds last_gap(const std::vector<Line>& lines, std::size_t before) {
    std::vector<Clock::time_point> ends;
    for (std::size_t i = 0; i < before && i < lines.size(); ++i) {
        if (is_round(lines[i], kFaultedId)) ends.push_back(lines[i].seen);
    }
    if (ends.size() < 2) return milliseconds(0);
    return duration_cast<milliseconds>(ends.back() - ends[ends.size() - 2]);
}

void expect_witness_untouched(const std::vector<Line>& lines) {
    EXPECT_TRUE(select(lines, [](const Line& l) { return is_comm_loss(l, kWitnessId); }).empty())
        << "the witness lost communication";
    const auto events = select(lines, [](const Line& l) { return is_line_event(l, kWitnessLine); });
    ASSERT_EQ(events.size(), 1U) << "the witness's line changed state";
    EXPECT_EQ(events[0]->json["state"], "up");
    const auto rounds = select(lines, [](const Line& l) { return is_round(l, kWitnessId); });
    ASSERT_FALSE(rounds.empty());
    EXPECT_EQ(rounds.back()->json["stats"]["broken"].asUInt(), 0U) << rounds.back()->text;
}

// The host's own lines on standard error that a row judges. The device's
// diagnostics, which it passes on under "plug-in: ", are left aside, and so
// is the line's capacity warning: the bench asks every 300 ms for a round
// that takes 487 ms on a real 9600 wire, which the host rightly names.
bool judged_stderr_line(const Line& l) {
    return !test_support::from_plugin(l.text) &&
           l.text.find(") is oversubscribed: ") == std::string::npos;
}

void expect_stderr(const Bench& b, const Row& row) {
    const std::vector<std::string> wanted = row.stderr_lines(b);
    const auto got = select(b.err.lines(), judged_stderr_line);
    ASSERT_EQ(got.size(), wanted.size()) << test_support::slurp(b.err_path());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NE(got[i]->text.find(wanted[i]), std::string::npos)
            << "stderr line " << i + 1 << ": " << got[i]->text;
    }
}

TEST_P(FaultMatrix, WitnessKeepsPaceAndTheFaultedDeviceComesBack) {
    const Row& row = GetParam();
    Bench b(row.via);
    try {
        if (row.before_host) row.before_host(b);
    } catch (const e2e::Refused& refused) {
        test_support::skip_or_fail(refused.what());
        return;
    }
    b.start_host(row.configure);

    // Warm-up: both devices complete a few rounds.
    for (const unsigned id : {kWitnessId, kFaultedId}) {
        unsigned seen = 0;
        ASSERT_TRUE(b.out.wait_for(
            [&](const Line& l) { return is_completed(l, id) && ++seen == kWarmRounds; },
            Clock::now() + kPatience))
            << "data id " << id << " did not warm up; " << test_support::slurp(b.err_path());
    }
    const long rss_before = e2e::resident_kib(b.host->pid());

    const auto injected = Clock::now();
    const std::size_t injected_at = b.out.lines().size();
    if (row.inject) row.inject(b);
    ASSERT_TRUE(fault_shows(b, row, injected_at, injected + kPatience))
        << "the host did not show the fault; " << test_support::slurp(b.err_path());
    b.out.wait_until(Clock::now() + kHold);

    b.out.refresh();
    const std::size_t removed_at = b.out.lines().size();
    if (row.remove) row.remove(b);
    const auto removed = Clock::now();
    const std::optional<milliseconds> recovery = wait_recovered(b, row, removed_at, removed);

    // Run on: the faulted device completes a few more rounds, or the witness
    // does while the disabled device stays silent.
    const unsigned run_on_id = row.effect == Effect::PluginDisabled ? kWitnessId : kFaultedId;
    unsigned more = 0;
    EXPECT_TRUE(b.out.wait_for(
        [&](const Line& l) { return is_completed(l, run_on_id) && ++more == kWarmRounds; },
        Clock::now() + kPatience, removed_at))
        << "data id " << run_on_id << " did not go on";
    const long rss_after = e2e::resident_kib(b.host->pid());
    const auto ended = Clock::now();
    EXPECT_EQ(b.host->stop(), 0) << "SIGTERM ends the host cleanly";
    b.out.refresh();
    b.err.refresh();
    const auto& lines = b.out.lines();

    // (a) The witness kept its pace and noticed nothing.
    const unsigned witness_rounds = expect_kept_pace(lines, kWitnessId, injected, ended);
    expect_witness_untouched(lines);
    if (row.effect == Effect::StoreOutage || row.effect == Effect::RepliesDropped)
        expect_kept_pace(lines, kFaultedId, injected, removed);

    // (b) The faulted device's communication-loss signal.
    expect_comm_loss_signals(b, row, injected_at, removed_at);

    // (c) Back within the longest reopen delay, a poll interval and the slack,
    // or, where the line stayed up and the device was probed, within its next
    // probe: the delay doubles, so at most twice the last gap between its
    // rounds. A store retries with a delay doubling from 1 s, so within the
    // outage's length and that first delay again.
    if (row.effect == Effect::RepliesDropped) {
        const auto rounds = select(lines, [](const Line& l) { return is_round(l, kFaultedId); });
        ASSERT_FALSE(rounds.empty());
        EXPECT_EQ(rounds.back()->json["stats"]["broken"].asUInt(), 0U) << rounds.back()->text;
    } else if (row.effect == Effect::PluginDisabled) {
        // Disabled for good: completed rounds, then the one its plug-in broke
        // and none after it; the communication loss raised saying why; the
        // witness completing rounds after both.
        const auto faulted_rounds =
            select(lines, [](const Line& l) { return is_round(l, kFaultedId); });
        ASSERT_GE(faulted_rounds.size(), kWarmRounds + 1);
        for (std::size_t i = 0; i + 1 < faulted_rounds.size(); ++i) {
            EXPECT_EQ(faulted_rounds[i]->json["outcome"], "completed")
                << "round " << i + 1 << " of the faulted device: " << faulted_rounds[i]->text;
        }
        EXPECT_EQ(faulted_rounds.back()->json["outcome"], row.broken_outcome)
            << "the disabled device's last round: " << faulted_rounds.back()->text;
        const auto raises = select(lines, [](const Line& l) {
            return is_comm_loss(l, kFaultedId) && l.json["change"] == "raise";
        });
        ASSERT_EQ(raises.size(), 1U) << "communication-loss raises of the disabled device";
        EXPECT_EQ(raises[0]->json["reason"], "plug-in disabled") << raises[0]->text;
        const Line* disabled = std::max(raises[0], faulted_rounds.back());
        const auto witness_after = select(
            lines, [&](const Line& l) { return &l > disabled && is_completed(l, kWitnessId); });
        EXPECT_GE(witness_after.size(), kWarmRounds)
            << "the witness's completed rounds after its neighbour was disabled";
    } else {
        const milliseconds bound =
            row.effect == Effect::CommLoss
                ? std::max(milliseconds(kReconnectMaxMs), 2 * last_gap(lines, removed_at)) +
                      milliseconds(kPollMs) + kSlack
                : duration_cast<milliseconds>(removed - injected) + 1000ms + kSlack;
        ASSERT_TRUE(recovery.has_value()) << "the faulted device did not come back";
        EXPECT_LE(recovery->count(), bound.count()) << "came back late";
    }
    if (row.line_goes_down) {
        const auto events =
            select(lines, [](const Line& l) { return is_line_event(l, kFaultedLine); });
        ASSERT_GE(events.size(), 3U) << "up, down, up";
        EXPECT_EQ(events.back()->json["state"], "up");
    }

    // (d) The history holds exactly the published records; (e) none mixes polls.
    for (const unsigned id : {kWitnessId, kFaultedId}) {
        expect_history_is_the_published_records(lines, b.database(), id);
        expect_no_record_mixes_polls(lines, id);
    }

    // (f) Memory stayed flat.
    if (kJudgeMemory) {
        EXPECT_LE(rss_after - rss_before, kRssSlackKib) << "resident set grew";
    }

    expect_stderr(b, row);
    if (row.also) row.also(b);

    const auto faulted_rounds =
        select(lines, [](const Line& l) { return is_round(l, kFaultedId); });
    const Json::Value& last = faulted_rounds.back()->json;
    std::ostringstream summary;
    summary << row.name << ": recovery "
            << (recovery ? std::to_string(recovery->count()) + " ms" : std::string("none"))
            << ", witness " << witness_rounds << " rounds in "
            << duration_cast<milliseconds>(ended - injected).count() << " ms, faulted "
            << last["stats"]["completed"].asUInt() << " completed / "
            << last["stats"]["broken"].asUInt() << " broken, stray bytes "
            << last["line"]["stray_bytes"].asUInt64() << ", unmatched replies "
            << last["line"]["unmatched_replies"].asUInt64() << ", RSS " << rss_before << " -> "
            << rss_after << " KiB";
    std::cout << "fault matrix | " << summary.str() << std::endl;
    RecordProperty("summary", summary.str());
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

// Rows that judge a line over a longer run: what a controller that does not
// answer, or answers badly now and then, costs. Each checks, as the matrix
// does, that the history holds exactly the published records.

std::vector<const Line*> comm_loss_lines(const std::vector<Line>& lines, unsigned data_id) {
    return select(lines, [&](const Line& l) { return is_comm_loss(l, data_id); });
}

long ms_since(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(duration_cast<milliseconds>(to - from).count());
}

// A run of the host on one line's controller: for `run` from device
// `first`'s first completed round, then stopped (status 0).
struct LineRun {
    std::vector<Line> lines;
    Clock::time_point launched;
    Clock::time_point ended;
};

LineRun run_host_on(const e2e::Controller& bus, const Json::Value& config, unsigned first,
                    std::chrono::seconds run) {
    LineRun r;
    r.launched = Clock::now();
    auto host = launch_host(write_json(bus.file("host.json"), config), bus.file("host.out"),
                            bus.file("host.err"));
    e2e::OutputTail out(bus.file("host.out"), true);
    // A crowded line's first device may wait out the start of every other
    // (each plug-in asked for its keys, slow under the sanitizers), so the
    // run is counted from its first completed round.
    EXPECT_TRUE(out.wait_for([&](const Line& l) { return is_completed(l, first); },
                             r.launched + std::max<Clock::duration>(kPatience, run)))
        << test_support::slurp(bus.file("host.err"));
    out.wait_until(Clock::now() + run);
    r.ended = Clock::now();
    EXPECT_EQ(host->stop(), 0);
    out.refresh();
    r.lines = out.lines();
    return r;
}

// The host's default window on these lines: 10 s.
constexpr milliseconds kDefaultWindow = 10000ms;

// A controller that never answers shares a line with one that does, both
// polled every second with a reply timeout of a second: the silent one is
// probed at a doubling delay, so the live one keeps at least 90 % of its
// rounds; the silent one's communication loss is raised once, after the
// window and within a poll interval more.
TEST(FaultMatrixLine, ASilentNeighbourDoesNotSlowTheLiveDevice) {
    constexpr unsigned kLive = 3001;
    constexpr unsigned kSilent = 3002;
    constexpr unsigned kPoll = 1000;
    constexpr auto kRun = 60s;
    // The controller answers address 1; nobody answers address 2.
    e2e::Controller bus(
        {"--scenario", e2e::scenario_path("steady.json"), "--stamp-rounds", "--slave", "1"});
    Json::Value config;
    config["database"] = bus.file("history.db");
    config["lines"].append(line_config("bus", bus.port(), 1000));
    // The silent one first: it is asked first at the start.
    config["devices"].append(device_config("silent", "bus", kSilent, 2, 0, kPoll));
    config["devices"].append(device_config("live", "bus", kLive, 1, 0, kPoll));
    const LineRun run = run_host_on(bus, config, kLive, kRun);
    const auto& lines = run.lines;
    const auto launched = run.launched;
    const auto ended = run.ended;

    const auto signals = comm_loss_lines(lines, kSilent);
    ASSERT_EQ(signals.size(), 1U) << "one raise, never cleared";
    EXPECT_EQ(signals[0]->json["change"], "raise");
    EXPECT_EQ(signals[0]->json["reason"], "no round completed for 10 s");
    const auto raised = signals[0]->seen;
    const long raised_after = ms_since(launched, raised);
    EXPECT_GE(raised_after, kDefaultWindow.count());
    EXPECT_LE(raised_after, (kDefaultWindow + milliseconds(kPoll) + kSlack).count());

    // Once the silent device is known lost, only its probes cost the line a
    // reply timeout: the live device keeps nine rounds in ten.
    const long polls = ms_since(raised, ended) / kPoll;
    const auto live = select(
        lines, [&](const Line& l) { return is_completed(l, kLive) && l.seen >= raised; });
    EXPECT_GE(static_cast<long>(live.size()) * 10, polls * 9)
        << "the live device completed " << live.size() << " rounds in " << polls << " polls";
    EXPECT_TRUE(comm_loss_lines(lines, kLive).empty()) << "the live device lost communication";

    const auto silent = select(lines, [&](const Line& l) { return is_round(l, kSilent); });
    EXPECT_TRUE(select(lines, [&](const Line& l) { return is_completed(l, kSilent); }).empty());
    // Its first three rounds at its interval, then probes 1, 2, 4, 8 and
    // 16 s apart (a reply timeout each on top): eight in a minute, where a
    // device asked every cycle would have been asked some thirty times.
    EXPECT_GE(silent.size(), 6U);
    EXPECT_LE(silent.size(), 9U) << "the silent device was asked too often";
    if (silent.size() >= 2) {
        EXPECT_GE(ms_since(silent[silent.size() - 2]->seen, silent.back()->seen), 12000)
            << "its last probes are not far apart";
    }

    for (const unsigned id : {kLive, kSilent}) {
        expect_history_is_the_published_records(lines, bus.file("history.db"), id);
        expect_no_record_mixes_polls(lines, id);
    }
    std::ostringstream summary;
    summary << "silent neighbour: live " << live.size() << " rounds in " << polls
            << " polls once the other was lost, silent asked " << silent.size() << " times, its loss raised after "
            << raised_after << " ms";
    std::cout << "fault matrix | " << summary.str() << std::endl;
    RecordProperty("summary", summary.str());
}

// Two controllers, each on its own line, polled every 250 ms, each with
// periodic faults: no reply to every 17th request, a corrupt reply to every
// 23rd, an exception to every 29th, a reply 700 ms late (past the 300 ms
// timeout) to every 41st. Rounds break often but keep completing: for about
// a minute no communication loss is raised. Then one controller is muted:
// its loss is raised within the window (and a poll interval), the other's
// never.
TEST(FaultMatrixLine, PeriodicFaultsRaiseNoLossUntilTheControllerIsMuted) {
    constexpr unsigned kFirst = 4001;
    constexpr unsigned kSecond = 4002;
    constexpr unsigned kPoll = 250;
    constexpr unsigned kTimeout = 300;
    constexpr auto kRun = 30s;
    std::vector<std::string> args{"--scenario", e2e::scenario_path("steady.json"), "--stamp-rounds",
                                  "--delay-ms", "700"};
    for (const char* fault : {"silent:17", "corrupt:23", "exception:29", "delay:41"}) {
        args.push_back("--fault");
        args.push_back(fault);
    }
    e2e::Controller first(args);
    e2e::Controller second(args);
    Json::Value config;
    config["database"] = first.file("history.db");
    config["lines"].append(line_config("noisy-1", first.port(), kTimeout));
    config["lines"].append(line_config("noisy-2", second.port(), kTimeout));
    config["devices"].append(device_config("first", "noisy-1", kFirst, 1, 0, kPoll));
    config["devices"].append(device_config("second", "noisy-2", kSecond, 1, 0, kPoll));
    auto host = launch_host(write_json(first.file("host.json"), config), first.file("host.out"),
                            first.file("host.err"));
    e2e::OutputTail out(first.file("host.out"), true);
    for (const unsigned id : {kFirst, kSecond}) {
        ASSERT_TRUE(out.wait_for([&](const Line& l) { return is_completed(l, id); },
                                 Clock::now() + kPatience))
            << "data id " << id << "; " << test_support::slurp(first.file("host.err"));
    }
    const auto started = Clock::now();
    out.wait_until(started + kRun);

    out.refresh();
    const std::size_t muted_at = out.lines().size();
    second.restart_simulator({"--mute-after", "0"});
    const auto muted = Clock::now();
    const auto raise = out.wait_for(
        [&](const Line& l) { return is_comm_loss(l, kSecond) && l.json["change"] == "raise"; },
        muted + kDefaultWindow + kPatience, muted_at);
    ASSERT_TRUE(raise.has_value()) << "muting raised nothing";
    out.wait_until(Clock::now() + 2s);
    EXPECT_EQ(host->stop(), 0);
    out.refresh();
    const auto& lines = out.lines();

    const std::vector<Line> noisy(lines.begin(), lines.begin() + static_cast<long>(muted_at));
    std::ostringstream summary;
    summary << "periodic faults:";
    for (const unsigned id : {kFirst, kSecond}) {
        SCOPED_TRACE("data id " + std::to_string(id));
        const auto completed = select(noisy, [&](const Line& l) { return is_completed(l, id); });
        const auto rounds = select(noisy, [&](const Line& l) { return is_round(l, id); });
        ASSERT_FALSE(rounds.empty());
        const Json::Value& stats = rounds.back()->json["stats"];
        // Every kind of fault came, and rounds went on completing.
        EXPECT_GE(stats["timeouts"].asUInt(), 1U);
        EXPECT_GE(stats["frame_errors"].asUInt(), 1U);
        EXPECT_GE(stats["exceptions"].asUInt(), 1U);
        EXPECT_GE(completed.size(), 6U) << "fewer than one completed round per 5 s";
        long longest = 0;
        for (std::size_t i = 1; i < completed.size(); ++i)
            longest = std::max(longest, ms_since(completed[i - 1]->seen, completed[i]->seen));
        summary << " data id " << id << " " << completed.size() << " completed / "
                << stats["broken"].asUInt() << " broken, longest gap " << longest << " ms;";
    }
    EXPECT_TRUE(comm_loss_lines(lines, kFirst).empty()) << "raised while rounds completed";
    const auto signals = comm_loss_lines(lines, kSecond);
    ASSERT_EQ(signals.size(), 1U) << "raised while rounds completed, or cleared while muted";
    EXPECT_EQ(signals[0], &lines[*raise]);
    EXPECT_EQ(signals[0]->json["reason"], "no round completed for 10 s");
    // Within the window and a poll interval of the last completed round.
    const auto last = select(lines, [&](const Line& l) { return is_completed(l, kSecond); });
    ASSERT_FALSE(last.empty());
    const long after_last = ms_since(last.back()->seen, signals[0]->seen);
    EXPECT_GE(after_last, kDefaultWindow.count() - 500);
    EXPECT_LE(after_last, (kDefaultWindow + milliseconds(kPoll) + kSlack).count());
    summary << " muted: raised " << after_last << " ms after the last completed round";

    for (const unsigned id : {kFirst, kSecond}) {
        expect_history_is_the_published_records(lines, first.file("history.db"), id);
        expect_no_record_mixes_polls(lines, id);
    }
    std::cout << "fault matrix | " << summary.str() << std::endl;
    RecordProperty("summary", summary.str());
}

// Fifty controllers at a 200 ms poll on one 9600 line, answered by one
// simulator: far more than the line carries. The host says so once, naming
// the line, its devices, the interval asked and the one it can hold, and
// shows the same in each round's line block. The devices take turns and each
// waits its turn longer than its 3 s window, yet none is called lost: no
// poll of theirs fails. Every device keeps the pace the line holds, and the
// history holds exactly the published records.
TEST(FaultMatrixLine, AnOversubscribedLineIsNamedOnceAndItsDevicesAreNotLost) {
    constexpr unsigned kDevices = 50;
    constexpr unsigned kFirstId = 5001;
    constexpr unsigned kPoll = 200;
    constexpr unsigned kTimeout = 1000;
    constexpr unsigned kWindow = 3 * kTimeout;  // shorter than a turn on this line
    constexpr auto kRun = 30s;
    std::vector<std::string> args{"--scenario", e2e::scenario_path("steady.json"),
                                  "--stamp-rounds"};
    for (unsigned a = 1; a <= kDevices; ++a) {
        args.push_back("--slave");
        args.push_back(std::to_string(a));
    }
    e2e::Controller bus(args);
    Json::Value config;
    config["database"] = bus.file("history.db");
    config["lines"].append(line_config("crowded", bus.port(), kTimeout));
    for (unsigned a = 1; a <= kDevices; ++a) {
        config["devices"].append(device_config("genset-" + std::to_string(a), "crowded",
                                               kFirstId + a - 1, a, kWindow, kPoll));
    }
    const LineRun run = run_host_on(bus, config, kFirstId, kRun);
    const auto& lines = run.lines;

    // One warning, on standard error, with what to do.
    std::vector<std::string> warnings;
    std::istringstream err(test_support::slurp(bus.file("host.err")));
    for (std::string l; std::getline(err, l);) {
        if (l.find("oversubscribed") != std::string::npos) warnings.push_back(l);
    }
    ASSERT_EQ(warnings.size(), 1U) << ::testing::PrintToString(warnings);
    const std::string& warning = warnings[0];
    for (const char* part :
         {"smd-host: line crowded (9600 8N1) is oversubscribed: 50 devices (genset-1, genset-2, ",
          ", genset-50) asked every 0.2 s, a round taking ", " ms; it can hold every ",
          ": put fewer devices on the line, give them a longer poll_ms, or a higher baud"}) {
        EXPECT_NE(warning.find(part), std::string::npos) << part << " not in: " << warning;
    }

    // The line block of the last round says the same.
    const auto rounds = select(lines, [&](const Line& l) { return l.json["type"] == "round"; });
    ASSERT_FALSE(rounds.empty());
    const Json::Value& capacity = rounds.back()->json["line"]["capacity"];
    EXPECT_TRUE(capacity["oversubscribed"].asBool()) << capacity;
    EXPECT_EQ(capacity["asked_ms"].asUInt(), kPoll);
    const unsigned holdable = capacity["holdable_ms"].asUInt();
    // Each round is at least its requests and replies at 9600 baud.
    EXPECT_GE(holdable, kDevices * capacity["round_ms"].asUInt() - 100) << capacity;
    EXPECT_GT(holdable, 2000U) << capacity;

    // Taking turns is not a loss: at most a stray raise, never a storm.
    const auto signals = select(lines, [](const Line& l) {
        return l.json["type"] == "signal" && l.json["key"] == kCommLost;
    });
    EXPECT_LE(signals.size(), 2U) << "communication-loss changes while the devices took turns";

    // Each device keeps the pace the line holds: the same number of turns
    // give or take two, none skipped, and its history is whole. The pty
    // carries replies faster than a 9600 wire, so the turns come sooner
    // than the interval the line can hold, never later.
    const auto ran = ms_since(run.launched, run.ended);
    unsigned fewest = ~0U;
    unsigned most = 0;
    std::vector<long> gaps;
    for (unsigned id = kFirstId; id < kFirstId + kDevices; ++id) {
        SCOPED_TRACE("data id " + std::to_string(id));
        const auto completed = select(lines, [&](const Line& l) { return is_completed(l, id); });
        fewest = std::min(fewest, static_cast<unsigned>(completed.size()));
        most = std::max(most, static_cast<unsigned>(completed.size()));
        for (std::size_t i = 1; i < completed.size(); ++i)
            gaps.push_back(ms_since(completed[i - 1]->seen, completed[i]->seen));
        expect_history_is_the_published_records(lines, bus.file("history.db"), id);
        expect_no_record_mixes_polls(lines, id);
    }
    ASSERT_FALSE(gaps.empty());
    std::sort(gaps.begin(), gaps.end());
    const long turn = gaps[gaps.size() / 2];
    const long longest = gaps.back();
    EXPECT_GE(fewest, 3U) << "a device fell behind";
    EXPECT_LE(most - fewest, 2U) << "the devices' turns are not fair";
    EXPECT_LE(longest, 2 * turn + kSlack.count()) << "a device skipped its turn";
    EXPECT_LE(turn, static_cast<long>(holdable)) << "slower than the line can hold";

    std::ostringstream summary;
    summary << "oversubscribed line: " << kDevices << " devices at " << kPoll << " ms, holds "
            << holdable << " ms (a round " << capacity["round_ms"].asUInt() << " ms), "
            << signals.size() << " communication-loss changes, " << fewest << " to " << most
            << " rounds a device, a turn every " << turn << " ms (longest " << longest
            << " ms) in " << ran << " ms";
    std::cout << "fault matrix | " << summary.str() << std::endl;
    RecordProperty("summary", summary.str());
}

// The database's own faults that are not an outage the rows above can time:
// another host on the same file, the file deleted under the host, and
// damaged pages found at start. Each runs the same bench.

// Both devices complete `rounds` more rounds after line `from`.
void run_on(Bench& b, unsigned rounds, std::size_t from = 0) {
    for (const unsigned id : {kWitnessId, kFaultedId}) {
        unsigned seen = 0;
        ASSERT_TRUE(
            b.out.wait_for([&](const Line& l) { return is_completed(l, id) && ++seen == rounds; },
                           Clock::now() + kPatience, from))
            << "data id " << id << " did not go on; " << test_support::slurp(b.err_path());
    }
}

// The host's own lines on standard error that a row judges.
std::vector<std::string> host_stderr(Bench& b) {
    b.err.refresh();
    std::vector<std::string> lines;
    for (const Line* l : select(b.err.lines(), judged_stderr_line)) lines.push_back(l->text);
    return lines;
}

// The files beside the database whose names hold `part`, their WAL aside.
std::vector<std::string> store_files_named(const Bench& b, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(b.store_dir())) {
        const std::string name = entry.path().string();
        if (name.find(part) != std::string::npos && name.find("-wal") == std::string::npos)
            out.push_back(name);
    }
    return out;
}

// A second host on the same database is refused at start, exit status 3, one
// line naming the database and the first host's process; the first goes on
// unharmed, its history exactly its published rounds (no row of the second).
TEST(DatabaseFaults, ASecondHostOnTheSameDatabaseExits3AndTheFirstGoesOn) {
    Bench b(Via::Cable);
    b.start_host({});
    run_on(b, kWarmRounds);

    const std::string err2 = b.faulted.file("second.err");
    test_support::ChildProcess second({SMD_HOST, "--json", "--config", b.faulted.file("host.json")},
                                      b.faulted.file("second.out"), err2);
    const std::optional<int> status = second.wait(kPatience);
    ASSERT_TRUE(status.has_value()) << "the second host went on running";
    EXPECT_EQ(*status, 3) << test_support::slurp(err2);
    EXPECT_EQ(test_support::without_time(test_support::slurp(err2)),
              "smd-host: database " + b.database() + ": cannot be opened: held by process " +
                  std::to_string(b.host->pid()) + " (smd-host); one host per database\n");
    EXPECT_EQ(test_support::slurp(b.faulted.file("second.out")), "");

    b.out.refresh();
    run_on(b, kWarmRounds, b.out.lines().size());
    EXPECT_EQ(b.host->stop(), 0) << "SIGTERM ends the first host cleanly";
    b.out.refresh();
    expect_witness_untouched(b.out.lines());
    EXPECT_TRUE(
        select(b.out.lines(), [](const Line& l) { return is_comm_loss(l, kFaultedId); }).empty())
        << "the first host's device lost communication";
    for (const unsigned id : {kWitnessId, kFaultedId}) {
        expect_history_is_the_published_records(b.out.lines(), b.database(), id);
        expect_no_record_mixes_polls(b.out.lines(), id);
    }
    EXPECT_EQ(host_stderr(b), std::vector<std::string>{});
}

// The database deleted while the host runs (its WAL with it, as "rm
// history.db*" does): said in one line before the next commit, within a
// commit interval (5 s), and a new file holds every round from the ones that
// waited for that commit on: per device the history is the published
// records from some round on, every round published after the deletion in it.
TEST(DatabaseFaults, TheDatabaseDeletedWhileRunningIsNoticedAndANewFileHoldsTheRounds) {
    Bench b(Via::Cable);
    b.start_host({});
    run_on(b, kWarmRounds);

    b.out.refresh();
    std::map<unsigned, std::size_t> published_before;
    for (const unsigned id : {kWitnessId, kFaultedId}) {
        published_before[id] =
            select(b.out.lines(), [&](const Line& l) { return is_completed(l, id); }).size();
    }
    const std::size_t deleted_at = b.out.lines().size();
    ASSERT_EQ(unlink(b.database().c_str()), 0) << std::strerror(errno);
    unlink((b.database() + "-wal").c_str());
    const auto deleted = Clock::now();

    const auto said =
        b.err.wait_for([](const Line& l) { return l.text.find("deleted") != std::string::npos; },
                       deleted + 5000ms + kSlack);
    ASSERT_TRUE(said) << "not noticed within a commit interval; "
                      << test_support::slurp(b.err_path());
    run_on(b, kWarmRounds, deleted_at);
    EXPECT_EQ(b.host->stop(), 0) << "SIGTERM ends the host cleanly";
    b.out.refresh();

    const std::vector<std::string> err = host_stderr(b);
    ASSERT_EQ(err.size(), 1U) << test_support::slurp(b.err_path());
    EXPECT_NE(err[0].find("smd-host: database " + b.database() +
                          ": the open file was deleted while the host ran; going on in a new "
                          "file there, the "),
              std::string::npos)
        << err[0];
    ASSERT_TRUE(std::filesystem::exists(b.database())) << "no new file";
    expect_witness_untouched(b.out.lines());
    const auto rows = test_support::history_rows(b.database());
    for (const unsigned id : {kWitnessId, kFaultedId}) {
        SCOPED_TRACE("data id " + std::to_string(id));
        std::vector<std::vector<unsigned char>> published;
        for (const Line* l :
             select(b.out.lines(), [&](const Line& x) { return is_completed(x, id); }))
            published.push_back(e2e::from_hex(l->json["record"].asString()));
        std::vector<std::vector<unsigned char>> stored;
        for (const test_support::HistoryRow& row : rows) {
            if (row.data_id == id) stored.push_back(row.record);
        }
        ASSERT_LE(stored.size(), published.size());
        const std::size_t first = published.size() - stored.size();
        EXPECT_LE(first, published_before[id]) << "rounds published after the deletion are lost";
        EXPECT_TRUE(
            std::equal(stored.begin(), stored.end(), published.begin() + static_cast<long>(first)))
            << "the new file's rows are not the last published records, in order";
    }
}

// A database with damaged pages at start: found by the check at open, set
// aside untouched under its name with the time, one line naming both files,
// and the host watches on in a new file that holds every round it published.
TEST(DatabaseFaults, CorruptPagesAtStartAreSetAsideAndTheHostWatchesOn) {
    Bench b(Via::Cable);
    std::vector<test_support::HistoryRow> old;
    for (int n = 0; n < 40; ++n)
        old.push_back({kWitnessId, "2026-01-01T00:00:00Z", std::vector<unsigned char>(915, 7)});
    test_support::write_history(b.database(), old);
    {
        // Every page from the third on overwritten with bytes no page holds.
        std::fstream file(b.database(), std::ios::in | std::ios::out | std::ios::binary);
        unsigned char header[18] = {};
        file.read(reinterpret_cast<char*>(header), sizeof header);
        const std::size_t page = header[16] * 256U + header[17];
        const auto size = static_cast<std::size_t>(std::filesystem::file_size(b.database()));
        ASSERT_GT(size / page, 3U);
        const std::string junk(page, '\x5a');
        for (std::size_t at = 2 * page; at < size; at += page) {
            file.seekp(static_cast<std::streamoff>(at));
            file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
    }
    const std::string damaged = test_support::slurp(b.database());

    b.start_host({});
    run_on(b, kWarmRounds);
    EXPECT_EQ(b.host->stop(), 0) << "SIGTERM ends the host cleanly";
    b.out.refresh();

    const std::vector<std::string> aside = store_files_named(b, ".corrupt-");
    ASSERT_EQ(aside.size(), 1U) << test_support::slurp(b.err_path());
    EXPECT_EQ(aside[0].rfind(b.database() + ".corrupt-", 0), 0U) << aside[0];
    EXPECT_EQ(test_support::slurp(aside[0]), damaged) << "changed before it was set aside";
    const std::vector<std::string> err = host_stderr(b);
    ASSERT_EQ(err.size(), 1U) << test_support::slurp(b.err_path());
    EXPECT_EQ(test_support::without_time(err[0]).rfind(
                  "smd-host: database " + b.database() + ": damaged (", 0),
              0U)
        << err[0];
    EXPECT_NE(
        err[0].find("); set aside as " + aside[0] + ", a new file is started at " + b.database()),
        std::string::npos)
        << err[0];
    expect_witness_untouched(b.out.lines());
    for (const unsigned id : {kWitnessId, kFaultedId}) {
        expect_history_is_the_published_records(b.out.lines(), b.database(), id);
        expect_no_record_mixes_polls(b.out.lines(), id);
    }
}

// The time of a moment as UTC text (as stored) or the host's local text (as
// the page shows it).
std::string time_text(std::time_t when, bool utc) {
    std::tm parts{};
    if (utc) {
        gmtime_r(&when, &parts);
    } else {
        localtime_r(&when, &parts);
    }
    char text[32];
    std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The sample of a family for the faulted device in a /metrics answer.
std::optional<double> faulted_sample(const std::string& metrics, const std::string& family) {
    std::istringstream in(metrics);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(family + "{", 0) == 0 &&
            line.find("data_id=\"" + std::to_string(kFaultedId) + "\"") != std::string::npos)
            return std::stod(line.substr(line.rfind(' ') + 1));
    }
    return std::nullopt;
}

// A restart while the faulted controller is silent, its cached record three
// hours old (the host was down that long): the record restored from the
// cache is stored marked, at the time it was measured, not the restart's;
// /api/state says it is restored with that time, its history point is
// marked, and /metrics counts no completed round and ages it from then. Per
// device the history is the records each run published: the first run's
// rounds, the restore and the second run's rounds.
TEST(DatabaseFaults, ARestartWithASilentControllerRestoresTheRecordAtItsMeasuredTime) {
    Bench b(Via::Cable);
    b.start_host({});
    run_on(b, kWarmRounds);
    EXPECT_EQ(b.host->stop(), 0) << "SIGTERM ends the host cleanly";
    b.out.refresh();
    const std::vector<Line> first = b.out.lines();

    const std::time_t measured = std::time(nullptr) - 3 * 3600;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(b.database().c_str(), &db), SQLITE_OK);
    const std::string age_cache = "UPDATE cache SET time = '" + time_text(measured, true) +
                                  "' WHERE data_id = " + std::to_string(kFaultedId) + ";";
    EXPECT_EQ(sqlite3_exec(db, age_cache.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
    b.faulted.restart_simulator({"--mute-after", "0"});

    Json::Value config = test_support::json_file(b.faulted.file("host.json"));
    config["http"]["port"] = 0;
    const std::string err = b.faulted.file("second.err");
    auto host = launch_host(write_json(b.faulted.file("second.json"), config),
                            b.faulted.file("second.out"), err);
    e2e::OutputTail out(b.faulted.file("second.out"), true);
    unsigned witnessed = 0;
    ASSERT_TRUE(out.wait_for(
        [&](const Line& l) { return is_completed(l, kWitnessId) && ++witnessed == kWarmRounds; },
        Clock::now() + kPatience))
        << test_support::slurp(err);
    const unsigned short port = e2e::status_port(err, Clock::now() + kPatience);
    ASSERT_NE(port, 0) << test_support::slurp(err);

    const Json::Value state = e2e::http_get(port, "/api/state").json();
    const Json::Value history =
        e2e::http_get(port, "/api/history?data_id=" + std::to_string(kFaultedId) +
                                "&keys=rpm&seconds=86400")
            .json();
    const std::string metrics = e2e::http_get(port, "/metrics").body;
    EXPECT_EQ(host->stop(), 0) << "SIGTERM ends the host cleanly";
    out.refresh();

    Json::Value faulted;
    for (const Json::Value& device : state["devices"]) {
        if (device["data_id"].asUInt() == kFaultedId) faulted = device;
        if (device["data_id"].asUInt() == kWitnessId) {
            EXPECT_FALSE(device["restored"].asBool()) << "the witness polled since";
        }
    }
    EXPECT_TRUE(faulted["restored"].asBool()) << faulted;
    EXPECT_EQ(faulted["measured"], time_text(measured, false)) << "when it was measured";
    EXPECT_GE(faulted["age_s"].asInt64(), 3 * 3600) << "aged from then, not the restart";
    EXPECT_EQ(faulted["stats"]["completed"].asUInt(), 0U);
    EXPECT_EQ(faulted["stats"]["restored"].asUInt(), 1U);
    ASSERT_EQ(history["restored"].size(), 1U) << history;
    const Json::Value& point = history["times"][history["restored"][0].asUInt()];
    EXPECT_EQ(point.asInt64(), static_cast<Json::Int64>(measured)) << history;
    EXPECT_EQ(faulted_sample(metrics, "smd_rounds_completed_total"), 0.0) << metrics;
    EXPECT_GE(faulted_sample(metrics, "smd_device_last_round_age_seconds").value_or(0), 3 * 3600.0)
        << metrics;

    const auto rows = test_support::history_rows(b.database());
    for (const unsigned id : {kWitnessId, kFaultedId}) {
        SCOPED_TRACE("data id " + std::to_string(id));
        std::vector<test_support::HistoryRow> published;
        unsigned counted = 0;
        for (const std::vector<Line>* run : {&first, &out.lines()}) {
            unsigned in_run = 0;
            for (const Line* l : select(*run, [&](const Line& x) { return is_round(x, id); })) {
                if (!l->json.isMember("record")) continue;
                published.push_back({id, {}, e2e::from_hex(l->json["record"].asString()),
                                     l->json["outcome"] == "restored"});
                in_run = l->json["stats"]["completed"].asUInt() +
                         l->json["stats"]["restored"].asUInt();
            }
            counted += in_run;
        }
        EXPECT_EQ(published.size(), counted) << "published rounds against the host's own count";
        std::vector<test_support::HistoryRow> stored;
        std::vector<std::string> times;
        for (const test_support::HistoryRow& row : rows) {
            if (row.data_id != id) continue;
            stored.push_back({id, {}, row.record, row.restored});
            times.push_back(row.time);
        }
        ASSERT_EQ(stored, published) << "history rows: completed rounds and the restore, marked";
        const auto restore = static_cast<std::size_t>(
            std::find_if(stored.begin(), stored.end(), [](const auto& r) { return r.restored; }) -
            stored.begin());
        ASSERT_GT(restore, 0U);
        // The witness's cache entry is its last round's, the faulted one's aged above.
        EXPECT_EQ(times[restore], id == kFaultedId ? time_text(measured, true) : times[restore - 1])
            << "the restore is stored at the time its values were measured";
    }
}

// Two controllers at different addresses on one line: each device gets its
// own controller's data, whole, and its own history.
TEST(SharedLineE2e, TwoControllersOnOneLineEachGetTheirOwnData) {
    const std::string first = e2e::scenario_path("steady.json");
    e2e::Controller bus({"--scenario", first, "--slave", "1", "--slave", "2"});
    const std::string second = e2e::own_scenario_path("second-controller.json");
    bus.restart_simulator({"--scenario-for", "2", second});

    Json::Value config;
    config["database"] = bus.file("history.db");
    config["lines"].append(line_config("bus", bus.port(), kWitnessTimeoutMs));
    const struct {
        unsigned data_id;
        unsigned address;
        std::string scenario;
    } devices[] = {{2001, 1, first}, {2002, 2, second}};
    for (const auto& d : devices) {
        config["devices"].append(device_config("genset-" + std::to_string(d.address), "bus",
                                               d.data_id, d.address, kWitnessCommLossMs));
    }
    auto host = launch_host(write_json(bus.file("host.json"), config), bus.file("host.out"),
                            bus.file("host.err"), {"--rounds", "4"});
    ASSERT_EQ(host->wait(30s), 0) << test_support::slurp(bus.file("host.err"));
    e2e::OutputTail out(bus.file("host.out"), true);
    out.refresh();

    std::vector<float> l1_n;
    const RegisterField& l1_n_row = *find_value_key("l1_n");
    for (const auto& d : devices) {
        SCOPED_TRACE("address " + std::to_string(d.address));
        std::vector<unsigned char> expected = expected_record(d.scenario);
        std::memcpy(expected.data() + offsetof(Varnok_Data_t, data_id), &d.data_id,
                    sizeof d.data_id);
        const auto rounds =
            select(out.lines(), [&](const Line& l) { return is_round(l, d.data_id); });
        ASSERT_GE(rounds.size(), 4U);
        for (const Line* round : rounds) {
            ASSERT_EQ(round->json["outcome"], "completed") << round->text;
            const auto record = e2e::from_hex(round->json["record"].asString());
            ASSERT_EQ(record.size(), expected.size());
            EXPECT_TRUE(
                std::equal(expected.begin(), expected.begin() + kUpdateTime, record.begin()))
                << "the record differs from the controller's scenario";
            EXPECT_EQ(round->json["values"]["l1_n"].asFloat(),
                      field_value(l1_n_row, expected.data()));
        }
        l1_n.push_back(field_value(l1_n_row, expected.data()));
        expect_history_is_the_published_records(out.lines(), bus.file("history.db"), d.data_id);
    }
    EXPECT_NE(l1_n[0], l1_n[1]) << "the two scenarios must tell the controllers apart";
}

}  // namespace
