// The simulator as a separate process on one end of a pty pair, and a bare
// libmodbus RTU master on the other: the framing is checked against libmodbus.
#include <gtest/gtest.h>
#include <json/json.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/varnok/register_map.h"
#include "simulator/field_encoding.h"
#include "simulator/line_pacing.h"
#include "simulator/round_stamp.h"
#include "simulator/rtu_frame.h"
#include "simulator/scenario.h"
#include "tests/support/child_process.h"
#include "tests/support/pty_pair.h"

namespace {

using std::chrono::milliseconds;
using test_support::ChildProcess;
using test_support::PtyPair;

const std::string kSteady = SCENARIO_DIR "/steady.json";
const std::string kMainsFailure = SCENARIO_DIR "/mains-failure.json";
constexpr milliseconds kResponseTimeout{300};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void set_response_timeout(modbus_t* master, milliseconds timeout) {
    modbus_set_response_timeout(master, 0, static_cast<std::uint32_t>(timeout.count() * 1000));
}

// A simulator on end a, a master on end b. `served` is how the simulator's
// first line names the addresses it serves.
class SimulatedLine {
public:
    explicit SimulatedLine(const std::vector<std::string>& extra_args,
                           const std::string& served = "slave 1") {
        std::vector<std::string> argv{VARNOK_SIM, "--port", pair_.a(), "--scenario", kSteady};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        const std::string log = pair_.dir() + "/sim.out";
        sim_ = std::make_unique<ChildProcess>(argv, log);
        for (int tries = 0; tries < 500 && read_file(log).find("serving") == std::string::npos;
             ++tries) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_NE(read_file(log).find("varnok-sim: serving " + served + " on " + pair_.a()),
                  std::string::npos)
            << read_file(log);
        master_ = modbus_new_rtu(pair_.b().c_str(), 9600, 'N', 8, 1);
        if (master_ == nullptr || modbus_set_slave(master_, 1) != 0 ||
            modbus_connect(master_) != 0) {
            throw std::runtime_error("master cannot open " + pair_.b());
        }
        set_response_timeout(master_, kResponseTimeout);
    }
    ~SimulatedLine() {
        modbus_close(master_);
        modbus_free(master_);
    }
    SimulatedLine(const SimulatedLine&) = delete;
    SimulatedLine& operator=(const SimulatedLine&) = delete;

    modbus_t* master() { return master_; }
    // 0 on success, else libmodbus's errno.
    int read(unsigned start, unsigned count, std::uint16_t* out, int slave = 1) {
        modbus_set_slave(master_, slave);
        const int n =
            modbus_read_registers(master_, static_cast<int>(start), static_cast<int>(count), out);
        return n == static_cast<int>(count) ? 0 : errno;
    }
    // SIGTERM must end the simulator cleanly.
    int stop() { return sim_->stop(); }

private:
    PtyPair pair_;
    std::unique_ptr<ChildProcess> sim_;
    modbus_t* master_ = nullptr;
};

// Reads every block of a round as the driver does and checks the registers
// against the scenario encoded locally, the decoded values against the
// file's engineering units, and the alarm texts against the file.
TEST(SimulatorPeer, ServesEveryBlockOfTheSteadyScenario) {
    SimulatedLine line({});
    ScenarioPlayer expected(load_scenario(kSteady));
    expected.start_round();
    Json::Value file;
    std::istringstream(read_file(kSteady)) >> file;

    unsigned char record[sizeof(Varnok_Data_t)] = {};
    std::uint16_t regs[MODBUS_MAX_READ_REGISTERS];
    for (int step = 1; step <= kAlarmCountStep; ++step) {
        const RegisterBlock& block = kPollBlocks[step - 1];
        ASSERT_EQ(line.read(block.start, block.count, regs), 0) << modbus_strerror(errno);
        for (unsigned i = 0; i < block.count; ++i) {
            EXPECT_EQ(regs[i], expected.image().get(block.start + i))
                << "register " << block.start + i;
        }
        for (const RegisterField& row : fields_of_step(step)) decode_field(row, regs, record);
    }
    for (const RegisterField& row : kRegisterMap) {
        if (row.name == "alarm_count") continue;
        const double in_file = file["fields"][std::string(row.name)].asDouble();
        // Truncating rules drop up to half a unit of the file's 1234.5.
        EXPECT_NEAR(field_value(row, record), in_file, 0.5) << row.name;
    }
    const Json::Value& alarms = file["alarms"];
    Varnok_Data_t decoded;
    std::memcpy(&decoded, record, sizeof decoded);
    ASSERT_EQ(decoded.alarm_count, alarms.size());
    for (unsigned n = 0; n < alarms.size(); ++n) {
        ASSERT_EQ(line.read(kAlarmListStart + kAlarmBlockRegisters * n, kAlarmBlockRegisters, regs),
                  0);
        char text[kAlarmSlotSize] = {};
        std::memcpy(text, regs, kAlarmTextSize);
        EXPECT_EQ(std::string(text), alarms[n].asString());
    }

    // Outside the served blocks: illegal data address, and the line stays usable.
    const struct {
        unsigned start, count;
    } outside[] = {{0, 1}, {6, 2}, {81, 1}, {3012, 2}, {3156, 2}, {6668 + 25 * 255, 1}};
    for (const auto& o : outside) {
        EXPECT_EQ(line.read(o.start, o.count, regs), EMBXILADD) << o.start << "+" << o.count;
    }
    EXPECT_EQ(line.read(3156, 1, regs), 0);
    EXPECT_EQ(line.stop(), 0);
}

// Two controllers on one line: each address answers from its own scenario and
// counts its own requests for the fault rules. An address not served gets no
// reply, and a request of another function is framed whole and refused.
TEST(SimulatorPeer, ServesEachAddressFromItsOwnScenario) {
    SimulatedLine line({"--slave", "1", "--slave", "2", "--scenario-for", "2", kMainsFailure,
                        "--fault", "exception:2"},
                       "slaves 1, 2");
    ScenarioPlayer steady(load_scenario(kSteady));
    ScenarioPlayer mains_failure(load_scenario(kMainsFailure));
    steady.start_round();
    mains_failure.start_round();
    const RegisterImage* const image_of[] = {nullptr, &steady.image(), &mains_failure.image()};
    const RegisterBlock& block = kPollBlocks[0];
    ASSERT_NE(steady.image().get(block.start), mains_failure.image().get(block.start));

    const std::uint16_t values[2] = {1, 2};
    const auto write_to = [&](int slave) {
        modbus_set_slave(line.master(), slave);
        return modbus_write_registers(line.master(), 7, 2, values) == 2 ? 0 : errno;
    };
    const struct {
        int slave;
        bool write;
        int outcome;
    } steps[] = {
        {1, false, 0},         {2, false, 0},        {3, false, ETIMEDOUT}, {1, false, EMBXSFAIL},
        {2, false, EMBXSFAIL}, {2, true, EMBXILFUN}, {1, false, 0},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ", slave " + std::to_string(s.slave));
        std::uint16_t regs[MODBUS_MAX_READ_REGISTERS] = {};
        const int got =
            s.write ? write_to(s.slave) : line.read(block.start, block.count, regs, s.slave);
        EXPECT_EQ(got, s.outcome) << modbus_strerror(got);
        if (got != 0 || s.write) continue;
        for (unsigned r = 0; r < block.count; ++r) {
            EXPECT_EQ(regs[r], image_of[s.slave]->get(block.start + r))
                << "register " << block.start + r;
        }
    }
    EXPECT_EQ(line.stop(), 0);
}

constexpr int kLateReply = -1;  // timed out, and the reply came afterwards

struct FaultCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<int> outcomes;  // per request: 0, libmodbus errno, or kLateReply
};

// After a timeout the master listens a while longer: a delayed reply must
// arrive then, a silent fault must stay silent.
TEST(SimulatorPeer, FaultsGiveTheExpectedMasterOutcome) {
    const FaultCase cases[] = {
        {"silent", {"--fault", "silent:2"}, {0, ETIMEDOUT, 0}},
        {"delay", {"--fault", "delay:2", "--delay-ms", "450"}, {0, kLateReply, 0}},
        {"corrupt", {"--fault", "corrupt:2"}, {0, EMBBADCRC, 0}},
        {"exception", {"--fault", "exception:2"}, {0, EMBXSFAIL, 0}},
        {"mute", {"--mute-after", "1"}, {0, ETIMEDOUT, ETIMEDOUT}},
        {"every third", {"--fault", "exception:3"}, {0, 0, EMBXSFAIL, 0, 0, EMBXSFAIL}},
        // Request 2 matches both rules; the first given wins.
        {"first rule wins",
         {"--fault", "exception:2", "--fault", "corrupt:1"},
         {EMBBADCRC, EMBXSFAIL, EMBBADCRC}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedLine line(c.args);
        std::uint16_t reg = 0;
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            const int want = c.outcomes[i];
            const int got = line.read(3156, 1, &reg);
            EXPECT_EQ(got, want == kLateReply ? ETIMEDOUT : want) << "request " << i + 1;
            if (got == 0) {
                EXPECT_EQ(reg, 2) << "controllerMode of the steady scenario";
            }
            if (got != ETIMEDOUT) continue;
            std::uint8_t late[MODBUS_RTU_MAX_ADU_LENGTH];
            set_response_timeout(line.master(), milliseconds(600));
            EXPECT_EQ(modbus_receive_confirmation(line.master(), late) > 0, want == kLateReply)
                << "request " << i + 1;
            set_response_timeout(line.master(), kResponseTimeout);
        }
        EXPECT_EQ(line.stop(), 0);
    }
}

// A rule bound to a register counts only the requests reading from it; the
// plain rule beside it would have hit requests 2 and 4.
TEST(SimulatorPeer, AFaultRuleBoundToARegisterCountsOnlyItsRequests) {
    SimulatedLine line({"--fault", "exception:2@3156"});
    const struct {
        unsigned start;
        int outcome;
    } steps[] = {{3156, 0}, {3000, 0}, {3156, EMBXSFAIL}, {3000, 0}, {3156, 0}, {3156, EMBXSFAIL}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        std::uint16_t regs[13] = {};
        EXPECT_EQ(line.read(steps[i].start, 1, regs), steps[i].outcome) << "request " << i + 1;
    }
    EXPECT_EQ(line.stop(), 0);
}

// --stamp-rounds puts the number of the round (counted by measurement-block
// requests) into each stamped register and leaves every other one, and the
// alarm text, as the scenario has them.
TEST(SimulatorPeer, StampsTheRoundNumberIntoEachDataBlock) {
    SimulatedLine line({"--stamp-rounds"});
    ScenarioPlayer plain(load_scenario(kSteady));
    plain.start_round();
    std::vector<unsigned> stamped;
    for (const std::string_view name : kStampedFields)
        stamped.push_back(find_field_name(name)->reg);
    stamped.push_back(alarm_entry_register(kStampedAlarmEntry) + kStampedAlarmRegister);

    const RegisterBlock blocks[] = {
        kPollBlocks[0],
        kPollBlocks[2],
        {static_cast<std::uint16_t>(alarm_entry_register(kStampedAlarmEntry)),
         kAlarmBlockRegisters}};
    for (std::uint16_t round = 1; round <= 3; ++round) {
        for (const RegisterBlock& block : blocks) {
            std::uint16_t regs[MODBUS_MAX_READ_REGISTERS] = {};
            ASSERT_EQ(line.read(block.start, block.count, regs), 0);
            for (unsigned r = block.start; r < block.start + block.count; ++r) {
                const bool is_stamp = std::find(stamped.begin(), stamped.end(), r) != stamped.end();
                EXPECT_EQ(regs[r - block.start], is_stamp ? round : plain.image().get(r))
                    << "round " << round << ", register " << r;
            }
            if (block.start != kAlarmListStart) continue;
            char text[kAlarmSlotSize] = {};
            std::memcpy(text, regs, kAlarmTextSize);
            EXPECT_STREQ(text, "!SD Emergency stop");
        }
    }
    EXPECT_EQ(line.stop(), 0);
}

using line_pacing::Clock;

// A reply as it arrived: when the request was written, and after each read
// how many reply bytes had come and when.
struct TimedReply {
    std::vector<std::uint8_t> bytes;
    Clock::time_point sent;
    std::vector<std::pair<std::size_t, Clock::time_point>> reads;
};

TimedReply exchange(int fd, const std::vector<std::uint8_t>& request, std::size_t reply_length) {
    tcflush(fd, TCIOFLUSH);
    TimedReply r;
    r.sent = Clock::now();
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const auto deadline = r.sent + std::chrono::seconds(2);
    while (r.bytes.size() < reply_length && Clock::now() < deadline) {
        pollfd line{fd, POLLIN, 0};
        if (poll(&line, 1, 100) <= 0) continue;
        std::uint8_t chunk[MODBUS_RTU_MAX_ADU_LENGTH];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) continue;
        r.bytes.insert(r.bytes.end(), chunk, chunk + n);
        r.reads.emplace_back(r.bytes.size(), Clock::now());
    }
    return r;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// --paced makes the pty a 9600-baud 8N1 line: the 8-byte request is taken to
// end 8 character times after it was written, the reply starts 3.5
// characters later, and its k-th byte is through k character times after
// that. So no byte may arrive before then, counted from the request's write
// (counting from the reply's first byte instead would let that byte's own
// lateness, which is the scheduler's, shorten the span).
TEST(SimulatorPeer, PacedReplyBytesArriveNoEarlierThanOnTheWire) {
    SimulatedLine line({"--paced"});
    ScenarioPlayer expected(load_scenario(kSteady));
    expected.start_round();
    const int fd = modbus_get_socket(line.master());
    constexpr double kRequestAndGap = 8 + 3.5;  // characters
    const struct {
        const char* name;
        std::uint16_t start, count;
        std::size_t reply;  // bytes
        std::uint8_t function;
    } cases[] = {
        {"measurements, 74 registers", 7, 74, 153, 0x03},
        {"alarm text, 25 registers", 6668, 25, 55, 0x03},
        {"controller mode, 1 register", 3156, 1, 7, 0x03},
        {"outside the map: exception", 0, 1, 5, 0x83},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = exchange(fd,
                                rtu_frame({1, 0x03, static_cast<std::uint8_t>(c.start >> 8),
                                           static_cast<std::uint8_t>(c.start & 0xFFU), 0,
                                           static_cast<std::uint8_t>(c.count)}),
                                c.reply);
        ASSERT_EQ(r.bytes.size(), c.reply);
        const std::uint16_t crc = modbus_crc16(r.bytes.data(), c.reply - 2);
        EXPECT_EQ(r.bytes[c.reply - 2] | r.bytes[c.reply - 1] << 8, crc);
        EXPECT_EQ(r.bytes[1], c.function);
        for (unsigned i = 0; c.function == 0x03 && i < c.count; ++i) {
            EXPECT_EQ(r.bytes[3 + 2 * i] << 8 | r.bytes[4 + 2 * i],
                      expected.image().get(c.start + i))
                << "register " << c.start + i;
        }
        for (const auto& [received, at] : r.reads) {
            const auto due = std::chrono::duration_cast<Clock::duration>(
                line_pacing::kCharacterTime * (kRequestAndGap + static_cast<double>(received)));
            if (at - r.sent < due) {
                ADD_FAILURE() << "byte " << received << " of " << c.reply << " came "
                              << ms(at - r.sent) << " ms after the request, before its " << ms(due)
                              << " ms on the wire";
                break;
            }
        }
    }
    EXPECT_EQ(line.stop(), 0);
}

}  // namespace

namespace {

struct Exit {
    int status;
    std::string output;  // stdout and stderr together
};

Exit run_to_exit(const PtyPair& pair, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" 2>&1", VARNOK_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = pair.dir() + "/out.txt";
    ChildProcess sim(argv, out);
    const std::optional<int> status = sim.wait(std::chrono::seconds(5));
    return {status.value_or(-1), read_file(out)};
}

// Bad input ends the simulator at once with one line naming the culprit.
TEST(SimulatorCommandLine, RefusesBadInputNamingTheCulprit) {
    PtyPair pair;
    const std::string bad_scenario = pair.dir() + "/typo.json";
    std::ofstream(bad_scenario) << R"({"fields": {"rpmm": 1500}})";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--port", pair.a(), "--scenario", kSteady, "--fault", "noisy:2"}, 2, "--fault noisy:2"},
        {{"--port", pair.a(), "--scenario", kSteady, "--fault", "silent:0"}, 2, "--fault silent:0"},
        {{"--port", pair.a(), "--scenario", kSteady, "--fault", "delay:1@x"},
         2,
         "--fault delay:1@x"},
        {{"--port", pair.a(), "--scenario", kSteady, "--fault", "delay:@7"}, 2, "--fault delay:@7"},
        {{"--port", pair.a()}, 2, "--port and --scenario are required"},
        {{"--port", pair.a(), "--scenario", bad_scenario},
         2,
         bad_scenario + ": unknown field \"rpmm\" in top level\n"},
        {{"--port", pair.a(), "--scenario", kSteady, "--slave", "2", "--slave", "2"},
         2,
         "--slave 2: given twice"},
        {{"--port", pair.a(), "--scenario", kSteady, "--scenario-for", "3", kSteady},
         2,
         "--scenario-for 3: slave 3 is not served"},
        {{"--port", pair.a(), "--scenario", kSteady, "--slave", "2", "--scenario-for", "2",
          bad_scenario},
         2,
         bad_scenario + ": unknown field \"rpmm\" in top level\n"},
        {{"--port", pair.dir() + "/no-port", "--scenario", kSteady},
         1,
         "cannot open " + pair.dir() + "/no-port"},
        // A serial line has no transaction ids to repeat; Modbus TCP no line speed.
        {{"--port", pair.a(), "--scenario", kSteady, "--fault", "stale:1"},
         2,
         "--fault stale: only with --port modbus-tcp://HOST:PORT"},
        {{"--port", "modbus-tcp://127.0.0.1:1502", "--scenario", kSteady, "--paced"},
         2,
         "--paced: only on a serial port"},
    };
    for (const auto& c : cases) {
        const Exit e = run_to_exit(pair, c.args);
        EXPECT_EQ(e.status, c.status) << c.message;
        EXPECT_NE(e.output.find("varnok-sim: " + c.message), std::string::npos) << e.output;
    }
}

// A slave address outside the bus's 1 to 247 is refused with exactly one line.
TEST(SimulatorCommandLine, RefusesASlaveAddressOutsideTheBusRange) {
    PtyPair pair;
    for (const std::string option : {"--slave", "--scenario-for"}) {
        for (const std::string value : {"0", "248", "-1", "1e2", "x", ""}) {
            SCOPED_TRACE(option + " '" + value + "'");
            std::vector<std::string> args{"--port", pair.a(), "--scenario", kSteady, option, value};
            if (option == "--scenario-for") args.push_back(kSteady);
            const Exit e = run_to_exit(pair, args);
            EXPECT_EQ(e.status, 2);
            EXPECT_EQ(e.output, "varnok-sim: " + option + " " + value +
                                    ": expected an address from 1 to 247\n");
        }
    }
}

}  // namespace
