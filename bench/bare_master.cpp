// The floor for end-to-end polling: a bare libmodbus RTU master that issues
// the driver's requests of a round (four fixed blocks, then one block per
// alarm text, at most 15) and does nothing with the answers. Like the
// host it keeps the line's timing at 9600 baud 8N1, which a pty
// does not: a request occupies the line for its bytes' time, and the next
// one waits a further 3.5 character times of silence.
//
//   bare_master --port PATH --rounds N [--slave N]
//
// Prints the completed rounds per second, timed from the end of the first
// round, so that opening the port is left out.
#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "drivers/varnok/register_map.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBaud = 9600;
constexpr int kRequestBytes = 8;
// 8N1 puts ten bits on the wire per character: start, eight data, stop.
constexpr std::chrono::microseconds kCharTime(10'000'000 / kBaud);
constexpr auto kSilence = kCharTime * 7 / 2;

class PacedMaster {
public:
    explicit PacedMaster(modbus_t* ctx) : ctx_(ctx) {}

    bool read(int start, int count, std::uint16_t* regs) {
        std::this_thread::sleep_until(quiet_since_ + kSilence);
        const auto sent = Clock::now();
        const bool ok = modbus_read_registers(ctx_, start, count, regs) == count;
        quiet_since_ = std::max(sent + kCharTime * kRequestBytes, Clock::now());
        return ok;
    }

private:
    modbus_t* ctx_;
    Clock::time_point quiet_since_ = Clock::now();
};

bool poll_round(PacedMaster& master) {
    std::uint16_t regs[MODBUS_MAX_READ_REGISTERS];
    std::uint16_t alarm_count = 0;
    for (const RegisterBlock& block : kPollBlocks) {
        if (!master.read(block.start, block.count, regs)) return false;
        alarm_count = regs[0];
    }
    const unsigned texts = std::min<unsigned>(alarm_count & 0xFFU, kAlarmSlots);
    for (unsigned i = 0; i < texts; ++i) {
        const int start = kAlarmListStart + static_cast<int>(kAlarmBlockRegisters * i);
        if (!master.read(start, kAlarmBlockRegisters, regs)) return false;
    }
    return true;
}

const char* option(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const char* port = option(argc, argv, "--port", nullptr);
    const int rounds = std::atoi(option(argc, argv, "--rounds", "0"));
    const int slave = std::atoi(option(argc, argv, "--slave", "1"));
    if (port == nullptr || rounds < 2) {
        std::fprintf(stderr, "usage: bare_master --port PATH --rounds N (N >= 2) [--slave N]\n");
        return 2;
    }
    modbus_t* ctx = modbus_new_rtu(port, kBaud, 'N', 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, slave) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "bare_master: %s: %s\n", port, modbus_strerror(errno));
        return 1;
    }
    modbus_set_response_timeout(ctx, 1, 0);

    PacedMaster master(ctx);
    int status = 0;
    Clock::time_point first_done;
    for (int done = 0; done < rounds; ++done) {
        if (!poll_round(master)) {
            std::fprintf(stderr, "bare_master: round %d failed: %s\n", done + 1,
                         modbus_strerror(errno));
            status = 1;
            break;
        }
        if (done == 0) first_done = Clock::now();
    }
    if (status == 0) {
        const std::chrono::duration<double> elapsed = Clock::now() - first_done;
        std::printf("rounds_per_second %.3f\n", (rounds - 1) / elapsed.count());
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return status;
}
